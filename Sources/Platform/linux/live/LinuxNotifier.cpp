#include "Platform/linux/live/LinuxNotifier.hpp"

#include <cstdint>

namespace roomtrace {

namespace {

constexpr const char* applicationName = "Stagewarden";
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
// A bus or a notification server that takes the connection or the call and never answers must not hold
// the caller (the agent's main thread) for long.
constexpr std::uint64_t answerTimeoutUs = 5'000'000;

}  // namespace

namespace notifytext {

namespace {

// Length of the valid sequence at `at`, or 0; `prefix` is then how many bytes one U+FFFD replaces: the
// lead byte and the continuation bytes that could still have begun a valid sequence.
std::size_t sequence(std::string_view bytes, std::size_t at, std::size_t& prefix) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(at);
    prefix = 1;
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size()) return 0;
        unsigned char next = byte(at + i);
        if (i == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return 0;
        prefix = i + 1;
    }
    return length;
}

}  // namespace

std::string validUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t prefix = 1;
        if (std::size_t length = sequence(bytes, at, prefix)) {
            out.append(bytes.substr(at, length));
            at += length;
        } else {
            out.append("\xEF\xBF\xBD");
            at += prefix;
        }
    }
    return out;
}

}  // namespace notifytext

// The connection is kept between notifications and made again when the bus closed it (the desktop
// session's bus went away, perhaps to come back): a recorder outlives its session's bus, and meanwhile
// posting simply fails. sd-bus leaves the process alone when the bus goes away.
bool LinuxNotifier::connect() {
    if (bus_) {
        // Reads what came since the last post, the bus's hang-up included.
        while (sd_bus_process(bus_.get(), nullptr) > 0) {
        }
        if (sd_bus_is_open(bus_.get()) > 0) return true;
    }
    bus_ = sdbus::open("", sdbus::Which::user, answerTimeoutUs);
    return bus_ != nullptr;
}

bool LinuxNotifier::post(const std::string& title, const std::string& text, const std::string& soundName) {
    if (!connect()) return false;
    sd_bus* bus = bus_.get();
    sdbus::Message call;
    if (sd_bus_message_new_method_call(bus, sdbus::Into(call), service, objectPath, service, "Notify") < 0)
        return false;
    sd_bus_message* raw = call.get();
    std::string summary = notifytext::validUtf8(title), body = notifytext::validUtf8(text);
    // Application name, no notification to replace, no icon, summary, body, no actions.
    int r = sd_bus_message_append(raw, "susssas", applicationName, 0u, "", summary.c_str(), body.c_str(), 0);
    if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "{sv}");
    if (r >= 0 && !soundName.empty()) {
        std::string sound = notifytext::validUtf8(soundName);
        r = sd_bus_message_append(raw, "{sv}", "sound-name", "s", sound.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    // The server's default time on screen.
    if (r >= 0) r = sd_bus_message_append(raw, "i", -1);
    if (r < 0) return false;
    sdbus::Error error;
    r = sd_bus_call(bus, raw, answerTimeoutUs, &error, nullptr);
    // Nobody dispatches this connection between posts: what the server sent meanwhile (its own signals
    // about the notification) is read and dropped here so that it does not pile up.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    // Posting is best effort: the reason it failed helps no caller.
    return r >= 0;
}

}  // namespace roomtrace
