#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "Cli.hpp"
#include "Layout.hpp"
#include "Platform/Platform.hpp"
#include "Replay.hpp"
#include "EventKinds.hpp"
#include "Parity.hpp"
#include "USBMapRow.hpp"
#include "USBSpecs.hpp"
#include "USBSpeedCheck.hpp"
#include "SystemProbe.hpp"
#include "Text.hpp"
#include "USBSpecsFile.hpp"

namespace roomtrace::cli {

namespace {
constexpr const char* kCardNeedsAt = "card needs --at \"YYYY-MM-DD HH:MM:SS\"";

// Store read errors are not shown: the report is built from fewer events.
std::vector<Event> readEvents(EventStore& store, double from, double to,
                              std::optional<Source> source = std::nullopt) {
    try {
        return store.events(from, to, source);
    } catch (const EventStore::StoreError&) {
        return {};
    }
}
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A decimal number, or none when the text is not one. A number too large for a double (or "inf") is
// still one: infinity, past every bound.
std::optional<double> decimal(const std::string& text) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ptr != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range)
        value = std::strtod(text.c_str(), nullptr);  // a signed infinity, or a number next to 0
    else if (ec != std::errc())
        return std::nullopt;
    if (std::isnan(value)) return std::nullopt;
    return value;
}

// The row's texts from devices and the specs table as the terminal shows them, before the columns are
// padded, so that the widths count what is shown.
USBMapRow shownRow(USBMapRow row) {
    row.title = Text::terminalSafe(row.title);
    for (auto* text : {&row.release, &row.latestFirmware, &row.outdated})
        if (*text) **text = Text::terminalSafe(**text);
    return row;
}
}  // namespace

// The longest span of `parity --hours`: ten years, so that the window's dates stay real dates. A longer
// one covers ten years and the report says so; one that is not more than nothing would invert the
// window, and counts as one that is not a number.
constexpr double kMaxParityHours = 10 * 365.25 * 24;

int runParity(const Context& ctx) {
    const std::string given = *ctx.opt("--hours", "1");
    auto asked = decimal(given);
    const bool limited = asked && *asked > kMaxParityHours;
    const double hours = limited ? kMaxParityHours : asked && *asked > 0 ? *asked : 1;
    const double end = nowSeconds() - 20;
    double from = end - hours * 3600;
    auto store = ctx.openStoreToRead();
    // The recorder only runs while the application does: compare from its latest start on.
    for (const auto& event : readEvents(*store, from, end, Source::recorder))
        if (event.kind == EventKind::start) from = std::max(from, event.time);
    auto events = readEvents(*store, from, end);
    if (limited)
        std::cout << "--hours " << given << " is past the longest window: the report covers at most "
                  << kMaxParityHours << " hours (ten years)\n";
    std::cout << Parity::compare(events, from, end, 3.0, ctx.time()).text(ctx.time()) << "\n";
    return 0;
}

int runUsb(const Context& ctx, const PlatformServices& platform) {
    auto map = SystemProbe::usbMap(*platform.usbRegistry());
    auto store = ctx.openStoreToRead();
    std::optional<std::string> stored;
    try {
        stored = store->meta(std::string(USBMemory::metaKey));
    } catch (const EventStore::StoreError&) {
        stored.reset();  // an unreadable memory is an empty one
    }
    // The tool only reads the remembered speeds; the application is their one writer.
    auto memory = USBMemory::decodeOrEmpty(stored);
    auto specs = USBSpecsFile::load(Layout::usbSpecs(ctx.home));
    const double now = nowSeconds();
    auto findings = USBSpeedCheck::findings(map, memory, now, specs);
    for (auto row : USBMapRow::build(map, memory, specs, findings, now, !ctx.flag("--all")))
        std::cout << shownRow(std::move(row)).listingText() << "\n";
    for (auto& finding : findings) {
        finding.text = Text::terminalSafe(finding.text);
        finding.why = Text::terminalSafe(finding.why);
    }
    std::cout << USBMapRow::listingFindings(findings) << "\n";
    return 0;
}

int runCard(const Context& ctx) {
    auto text = ctx.opt("--at", std::nullopt);
    std::optional<double> at = text ? ctx.time().parse(*text) : std::nullopt;
    if (!at) fail(kCardNeedsAt);
    auto store = ctx.openStoreToRead();
    auto events = readEvents(*store, *at - 86400, *at);
    // The card quotes stored fields (a button's name): one line, whatever a store written before names
    // were cleaned holds.
    std::cout << Text::terminalSafe(Replay::cs12Card(*at, events).description()) << "\n";
    return 0;
}

}  // namespace roomtrace::cli
