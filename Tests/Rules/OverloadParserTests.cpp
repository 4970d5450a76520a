#include <gtest/gtest.h>

#include <climits>

#include "OverloadParser.hpp"
#include "Text.hpp"

using namespace roomtrace;
using Fields = std::vector<std::string>;

namespace {

// One report line as the audio daemon writes it in the compact log style.
std::string report(const std::string& body) {
    return "2025-03-14 21:07:05.250 E  coreaudiod[188:2f1] [com.apple.coreaudio:as_server] {\"issue_type\": "
           "overload, " +
           body + "}";
}

}  // namespace

TEST(OverloadParser, WhichLinesCount) {
    struct Case {
        const char* what;
        std::string line;
        bool counts;
    } cases[] = {
        {"overload report", report(""), true},
        {"without the daemon's name", "2025-03-14 21:07:05.250 E  other[1:2] {\"issue_type\": overload}",
         false},
        {"another issue type", "coreaudiod {\"issue_type\": underrun}", false},
        {"no blank after the colon", "coreaudiod {\"issue_type\":overload}", false},
        {"the stream's header", "Filtering the log data using \"process == \\\"coreaudiod\\\"\"", false},
        {"cut after overlo", "coreaudiod \"issue_type\": overlo", true},
    };
    for (const auto& c : cases) {
        OverloadParser parser;
        parser.line(c.line);
        EXPECT_EQ(parser.count(), c.counts ? 1 : 0) << c.what;
    }
}

TEST(OverloadParser, Field) {
    struct Case {
        const char* line;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {R"("cause": "x")", "cause", std::nullopt},  // the value stops at the first double quote
        {R"("cause": io_cycle_late, "x": 1)", "cause", "io_cycle_late"},
        {R"({"cause": io_late}", "a": 1)", "cause", "io_late}"},
        {R"("input_device_uid_list": [ AppleUSBAudioEngine:Focusrite:Scarlett:1:1 ], )",
         "input_device_uid_list", "[ AppleUSBAudioEngine:Focusrite:Scarlett:1:1"},
        {R"("output_device_uid_list": <BuiltInSpeakerDevice>)", "output_device_uid_list", std::nullopt},
        {R"("cause": , , )", "cause", std::nullopt},
        {R"("cause": ,late cycle ,)", "cause", "late cycle"},
        {R"("cause":late)", "cause", std::nullopt},
        {R"(cause: late)", "cause", std::nullopt},
        {R"("cause": a, "cause": b)", "cause", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(OverloadParser::field(c.line, c.key), c.value) << c.line;
}

TEST(OverloadParser, ShortUID) {
    struct Case {
        std::string uid, shortened;
    } cases[] = {
        {"AppleUSBAudioEngine:Focusrite:Scarlett 18i20 USB:1234:1,2", "Scarlett 18i20 USB"},
        {"AppleUSBAudioEngine::Focusrite::Scarlett:1", "Scarlett"},
        {"AppleUSBAudioEngine:Focusrite", "AppleUSBAudioEngine:Focusrite"},
        {"  jp_co_roland_studio_capture\t", "Roland USB"},
        {"BlackHole2ch_UID", "BlackHole2ch"},
        {std::string(41, 'a'), std::string(40, 'a')},
        {std::string(40, 'a'), std::string(40, 'a')},
        {std::string(46, 'b') + "_UID", std::string(46, 'b')},  // the first rule that applies, only
        {std::string(39, 'c') + "äöü", std::string(39, 'c') + "ä"},
    };
    for (const auto& c : cases) EXPECT_EQ(OverloadParser::shortUID(c.uid), c.shortened) << c.uid;
}

TEST(OverloadParser, TakeSumsUpAndResets) {
    OverloadParser parser;
    EXPECT_EQ(parser.take(), std::nullopt);
    parser.line(report(""));
    EXPECT_EQ(parser.take(), (Fields{"1", "cause ?", "devices ?"}));
    EXPECT_EQ(parser.take(), std::nullopt);

    parser.line(report(R"("cause": b, "output_device_uid_list": Zeta_UID")"));
    parser.line(report(R"("cause": a,b,, c x, "input_device_uid_list": jp_co_roland.x")"));
    parser.line(report(R"("cause": b, "input_device_uid_list": AppleUSBAudioEngine:F:Alpha:1")"));
    parser.line("not a report");
    EXPECT_EQ(parser.take(), (Fields{"3", " c x,a,b", "Alpha, Roland USB, Zeta"}));
}

// What a report line names is another program's text: it is summed up in the clean form of outside names,
// the same text the audio server's reports give (a TAB a blank, every other control character and every
// invalid byte U+FFFD, a long name cut), so a field never splits or reprograms what reads it.
TEST(OverloadParser, NamesFromALineTakeTheCleanFormOfOutsideNames) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string body;
        Fields fields;
    } cases[] = {
        {"escape, 0x01, TAB and an invalid byte",
         "\"cause\": io\x1b[2J\tlate\x01,x\xff, \"output_device_uid_list\": Scar\tlett\x1b[0m_UID\"",
         {"1", "io" + fffd + "[2J late" + fffd + ",x" + fffd, "Scar lett" + fffd + "[0m"}},
        {"a C1 control and DEL",
         "\"cause\": a\xc2\x9b"
         "b\x7f\"",
         {"1", "a" + fffd + "b" + fffd, "devices ?"}},
        {"a leading TAB is a blank, then trimmed as device ids are",
         "\"input_device_uid_list\": \tjp_co_roland\"",
         {"1", "cause ?", "Roland USB"}},
        {"a cause past the name limit keeps 255 characters and an ellipsis",
         "\"cause\": " + std::string(300, 'c') + "\"",
         {"1", std::string(255, 'c') + "\xE2\x80\xA6", "devices ?"}},
        {"clean names stay as they are",
         "\"cause\": io_cycle_late, \"output_device_uid_list\": Zeta_UID\"",
         {"1", "io_cycle_late", "Zeta"}},
    };
    for (const auto& c : cases) {
        OverloadParser parser;
        parser.line(report(c.body));
        EXPECT_EQ(parser.take(), c.fields) << c.what;
    }
    // The same overload from the server, cleaned where it entered, sums up to the same text.
    OverloadParser fromLine, fromServer;
    fromLine.line(report("\"cause\": io\x1b[2J\tlate, \"output_device_uid_list\": Scar\tlett\x01_UID\""));
    fromServer.report(
        {Text::cleanName("io\x1b[2J\tlate"), Text::cleanName("Scar\tlett\x01_UID"), std::nullopt, 1});
    EXPECT_EQ(fromLine.take(), fromServer.take());
}

TEST(OverloadParser, CompleteLinesAcrossChunks) {
    std::string partial;
    EXPECT_EQ(OverloadParser::completeLines(partial, "one\ntwo\nthr"), (Fields{"one", "two"}));
    EXPECT_EQ(partial, "thr");
    EXPECT_TRUE(OverloadParser::completeLines(partial, "e").empty());
    EXPECT_EQ(OverloadParser::completeLines(partial, "e\n\nfour"), (Fields{"three", ""}));
    EXPECT_EQ(partial, "four");
}

TEST(OverloadParser, RunawayLineIsDroppedPastTheLimit) {
    std::string partial;
    std::string chunk(OverloadParser::maxPartialCharacters, 'x');
    OverloadParser::completeLines(partial, chunk);
    EXPECT_EQ(partial.size(), OverloadParser::maxPartialCharacters);  // at the limit: kept
    OverloadParser::completeLines(partial, "y");
    EXPECT_TRUE(partial.empty());
    // Characters, not bytes: 60,000 two-byte characters stay.
    std::string wide;
    for (int i = 0; i < 60'000; ++i) wide += "é";
    OverloadParser::completeLines(partial, wide);
    EXPECT_EQ(partial, wide);
    // What follows a dropped line up to its break comes out as a line of its own.
    partial.clear();
    OverloadParser::completeLines(partial, std::string(200'000, 'z'));
    EXPECT_EQ(OverloadParser::completeLines(partial, "tail\nnext"), (Fields{"tail"}));
}

TEST(OverloadParser, ServerReportsCountWithTheLinesInTheSameFields) {
    OverloadParser parser;
    parser.line(report("\"cause\": io, \"output_device_uid_list\": Scarlett_UID\""));
    parser.report({"xrun", "Scarlett", std::nullopt, 40});
    parser.report({"late", "Scarlett", "Bitwig Studio", 3});
    parser.report({"late", std::nullopt, std::nullopt, 1});
    parser.report({"late", std::string(45, 'x'), std::nullopt, 2});  // shortened as device ids are
    parser.report({"xrun", "Scarlett", std::nullopt, 0});            // nothing happened
    EXPECT_EQ(parser.take(),
              (Fields{"47", "Bitwig Studio late,io,late,xrun", "Scarlett, " + std::string(40, 'x')}));

    // The count never wraps, however many overloads a period has.
    parser.report({"xrun", std::nullopt, std::nullopt, INT_MAX});
    parser.report({"xrun", std::nullopt, std::nullopt, 5});
    EXPECT_EQ(parser.take(), (Fields{std::to_string(INT_MAX), "xrun", "devices ?"}));
}
