#include <gtest/gtest.h>

#include <chrono>

#include "EventStore.hpp"
#include "Support/Controls.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Text.hpp"

using namespace roomtrace;
using roomtrace::test::holdsControl;
using roomtrace::test::runProcess;
using roomtrace::test::writeFile;

// Names from devices and logs reach the terminal through every command; none of their control characters
// may: a product string can otherwise retitle and clear the user's terminal.
namespace {
const std::string kHostile = "Hub\x1b]0;PWNED\x07\x1b[2J";
const std::string kShown = "Hub\\e]0;PWNED\\x07\\e[2J";

std::string studioWith(const std::string& name) {
    return R"({"usb": [{"id": "0x100000002", "registryName": ")" + name + R"(", "productName": ")" + name +
           R"(", "vendorName": "Generic", "vendorId": "0x05e3", "productId": "0x0626", "locationId": "0x14100000",
       "bcdUSB": "0x0300", "bcdDevice": "0x0654", "speed": 3, "deviceClass": 9,
       "interfaces": [{"class": 9, "subclass": 0}]}]})";
}
}  // namespace

TEST(CliTerminalSafety, UsbShowsAHostileProductNameAndPadsByWhatIsShown) {
    TempDir dir;
    // The studio file is JSON: the control characters go in as its escapes. The name enters in the clean
    // form of outside names, each control character a replacement character.
    const std::string bad = "\xEF\xBF\xBD", clean = "Hub" + bad + "]0;PWNED" + bad + bad + "[2J";
    writeFile(dir / "studio.json", studioWith(R"(Hub\u001b]0;PWNED\u0007\u001b[2J)"));
    writeFile(dir / "plain.json", studioWith(clean));
    const std::string store = (dir / "events.sqlite").string();
    auto hostile = runProcess(test::bundleProgram("roomtrace-cli"), {"usb", "--all", "--store", store},
                              {{"ROOMTRACE_SIM", (dir / "studio.json").string()}});
    ASSERT_EQ(hostile.status, 0) << hostile.err;
    EXPECT_FALSE(holdsControl(hostile.out)) << hostile.out;
    EXPECT_NE(hostile.out.find("  " + clean + " [hub]"), std::string::npos) << hostile.out;
    // A device whose name is already the clean text lines up the same: the columns count what is shown.
    auto plain = runProcess(test::bundleProgram("roomtrace-cli"), {"usb", "--all", "--store", store},
                            {{"ROOMTRACE_SIM", (dir / "plain.json").string()}});
    EXPECT_EQ(hostile.out, plain.out);
}

TEST(CliTerminalSafety, ParityAndErrorsShowControlCharacters) {
    TempDir dir;
    const std::string store = (dir / "events.sqlite").string();
    const double t =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 600;
    {
        EventStore s(store);
        s.insert({Event(t, Source::hubTrail, "JOIN",
                        {kHostile, "0x14100000", "USB 2 bus", "1234:5678", "0x100000123"})});
    }
    auto parity = runProcess(test::bundleProgram("roomtrace-cli"), {"parity", "--store", store});
    EXPECT_EQ(parity.status, 0);
    EXPECT_FALSE(holdsControl(parity.out)) << parity.out;
    EXPECT_NE(parity.out.find(kShown), std::string::npos) << parity.out;

    // The failure line carries the path the user gave: a store "folder" that is a file cannot open.
    writeFile(dir / "file\x1b[2J\x9b", "");
    auto failed = runProcess(test::bundleProgram("roomtrace-cli"),
                             {"count", "--store", (dir / "file\x1b[2J\x9b/events.sqlite").string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(holdsControl(failed.err)) << failed.err;
}

// Stores written before names were cleaned where they enter may hold a name with a line feed: the reports
// that quote stored fields keep it on its line, shown visibly.
TEST(CliTerminalSafety, ParityAndCardKeepStoredLineFeedsOnTheirLine) {
    TempDir dir;
    const std::string store = (dir / "events.sqlite").string();
    const LogTime time;
    const double at = *time.parse("2025-03-14 21:00:00");
    const double t =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 600;
    {
        EventStore s(store);
        s.insert({Event(t, Source::hubTrail, "JOIN",
                        {"Keys\nfake line" + kHostile, "0x14100000", "bus14", "1234:5678", "0x100000123"}),
                  Event(at - 600, Source::hubTrail, "PROC_START", {"Logic Pro"}),
                  Event(at - 60, Source::hubTrail, "CS12_PRESS_FAILED", {"Play\nfake line" + kHostile})});
    }
    auto parity = runProcess(test::bundleProgram("roomtrace-cli"), {"parity", "--store", store});
    EXPECT_EQ(parity.status, 0);
    EXPECT_FALSE(holdsControl(parity.out)) << parity.out;
    EXPECT_NE(parity.out.find(" JOIN Keys\\x0afake line" + kShown + " 0x14100000\n"), std::string::npos)
        << parity.out;
    auto card = runProcess(test::bundleProgram("roomtrace-cli"),
                           {"card", "--at", "2025-03-14 21:00:00", "--store", store});
    EXPECT_EQ(card.status, 0);
    EXPECT_FALSE(holdsControl(card.out)) << card.out;
    EXPECT_NE(card.out.find("Play\\x0afake line" + kShown + " did nothing"), std::string::npos) << card.out;
    EXPECT_EQ(card.out.find('\n'), card.out.size() - 1) << card.out;
}

TEST(TerminalSafeText, ShowsEveryControlCharacterVisibly) {
    struct Case {
        std::string in, out, lines;
    } cases[] = {
        {"plain text \\ and \t tab", "plain text \\ and \t tab", "plain text \\ and \t tab"},
        {"a\nb\rc", "a\\x0ab\\x0dc", "a\nb\\x0dc"},
        {kHostile, kShown, kShown},
        {"\x7f\x01", "\\x7f\\x01", "\\x7f\\x01"},
        {"C1 \xc2\x9b"
         "2J and \xc2\x85",
         "C1 \\u009b2J and \\u0085", "C1 \\u009b2J and \\u0085"},
        {"raw \x9b byte, cut \xe2\x82", "raw \\x9b byte, cut \\xe2\\x82", "raw \\x9b byte, cut \\xe2\\x82"},
        {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xb9 \xc2\xa0",
         "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xb9 \xc2\xa0",
         "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xb9 \xc2\xa0"},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80",
         "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::terminalSafe(c.in), c.out) << c.in;
        EXPECT_EQ(Text::terminalSafeLines(c.in), c.lines) << c.in;
        EXPECT_EQ(Text::terminalSafe(c.out), c.out) << "shown text is left as it is";
    }
}

TEST(TerminalSafeText, StreamKeepsCharactersWrittenInPieces) {
    std::ostringstream target;
    {
        Text::TerminalSafeStream safe(target);
        target << "\xe2\x82" << std::flush << "\xac ok\x1b";
        target.put('\n');
        target << "\xc2" << std::flush << "\x9b tail";
    }
    EXPECT_EQ(target.str(), "\xe2\x82\xac ok\\e\n\\u009b tail");
}
