/*
 * Pins the text helpers to exact bytes: cutting text into lines, repairing and measuring UTF-8,
 * trimming, ASCII case, and turning names from outside into one printable form. Inputs are mostly
 * byte escapes, so what a case tests can be read from its bytes. The repair and the name cleaning
 * share one replacement character, and cleaning an already cleaned name must change nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Text.hpp"

using namespace roomtrace;

namespace {
// U+FFFD as its three UTF-8 bytes.
const std::string bad = "\xEF\xBF\xBD";
}  // namespace

TEST(LineSplitting, AllBreakKinds) {
    // The three \n before j yield no empty lines, because splitLines drops empty pieces, unlike
    // cutAtLf below.
    std::string text = "a\nb\r\nc\rd\ve\ff\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n\n\nj";
    auto lines = splitLines(text);
    std::vector<std::string> got(lines.begin(), lines.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
    EXPECT_TRUE(splitLines("").empty());
    EXPECT_TRUE(splitLines("\n\r\n").empty());
    // Other characters that merely start like a break stay in the line.
    EXPECT_EQ(splitLines("\xC2\xA0x\xE2\x80\x94").size(), 1u);
}

// Only \n cuts here, so the \r stays on "b\r". The pieces number one more than the \n: three of
// them give four pieces, and empty text still gives one.
TEST(LineSplitting, CutAtLfKeepsEmptyPiecesAndTheUnfinishedLine) {
    auto cut = [](std::string_view text) {
        auto pieces = cutAtLf(text);
        return std::vector<std::string>(pieces.begin(), pieces.end());
    };
    EXPECT_EQ(cut("a\n\nb\r\nc"), (std::vector<std::string>{"a", "", "b\r", "c"}));
    EXPECT_EQ(cut("a\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(cut(""), (std::vector<std::string>{""}));
    // \r\n counts as a single break of two bytes. A position that holds no break gives 0.
    EXPECT_EQ(lineBreakLength("a\r\nb", 1), 2u);
    EXPECT_EQ(lineBreakLength("a\r\nb", 0), 0u);
    EXPECT_EQ(lineBreakLength("\xE2\x80\xA9", 0), 3u);
}

// Some literals are split because a hex escape takes every hex digit that follows: "\xFFb" would
// be read as one escape, not as \xFF and the letter b.
TEST(Utf8, InvalidSequencesAreReplacedOneByOne) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"Pl\xC3\xA4y \xE2\x96\xB6 \xF0\x9F\x8E\xB9", "Pl\xC3\xA4y \xE2\x96\xB6 \xF0\x9F\x8E\xB9"},
        {"a\xFF"
         "b",
         "a" + bad + "b"},
        {"a\xE2\x80"
         "b",
         "a" + bad + "b"},                            // a sequence cut short is one replacement
        {"\xC0\xAF", bad + bad},                      // overlong form
        {"\xED\xA0\x80", bad + bad + bad},            // a surrogate
        {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
        {"end\xF0\x9F", "end" + bad},                 // cut short at the end
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeUtf8(c.in), c.out) << c.in;
        // Text is valid exactly when the repair leaves it unchanged.
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
        std::string inPlace = c.in;
        sanitizeUtf8InPlace(inPlace);
        EXPECT_EQ(inPlace, c.out) << c.in;
    }
}

TEST(Utf8, LengthCountsCharacters) {
    EXPECT_EQ(utf8Length(""), 0u);
    EXPECT_EQ(utf8Length("abc"), 3u);
    // Nine bytes, 2 + 3 + 4, make three characters.
    EXPECT_EQ(utf8Length("\xC3\xA4\xE2\x96\xB6\xF0\x9F\x8E\xB9"), 3u);
    // The second argument is the character's length in bytes.
    EXPECT_EQ(utf8CodePoint("a", 1), U'a');
    EXPECT_EQ(utf8CodePoint("\xC3\xA4", 2), U'\u00E4');
    EXPECT_EQ(utf8CodePoint("\xE2\x96\xB6", 3), U'\u25B6');
    EXPECT_EQ(utf8CodePoint("\xF0\x9F\x8E\xB9", 4), U'\U0001F3B9');
}

TEST(Utf8, UnfinishedTailIsOnlyAValidStartAtTheEnd) {
    // The tail is the number of bytes at the end that more input could still complete, so it is at
    // most 3. In "\xC3\xA4\xE2" the first character is finished and only \xE2 counts.
    struct Case {
        std::string bytes;
        std::size_t tail;
    } cases[] = {
        {"", 0},          {"abc", 0},           {"a\xC3", 1},
        {"a\xE2\x96", 2}, {"a\xF0\x9F\x8E", 3}, {"a\xF0\x9F\x8E\xB9", 0},  // finished
        {"a\xE0\x80", 0},                                                  // can never become valid
        {"a\xFF", 0},     {"\xC3\xA4\xE2", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(unfinishedUtf8Tail(c.bytes), c.tail) << c.bytes;
}

TEST(Trimming, BlanksAtBothEnds) {
    EXPECT_EQ(trimmed(" \t a b \t"), "a b");
    EXPECT_EQ(trimmed("  \t "), "");
    EXPECT_EQ(trimmed(""), "");
    // Line breaks are not among the default blanks.
    EXPECT_EQ(trimmed("\na\n"), "\na\n");
    // The second argument is a set of characters, not a prefix: the comma and blank in front and
    // the comma behind all go.
    EXPECT_EQ(trimmed(", 48000,", ", "), "48000");
}

TEST(AsciiCase, OnlyAToZFold) {
    // The two bytes of a capital A umlaut stay as they are.
    EXPECT_EQ(ascii::lowered("MiDI Port 2 \xC3\x84"), "midi port 2 \xC3\x84");
    EXPECT_TRUE(ascii::contains("USB-Ethernet Adapter", "ethernet"));
    EXPECT_FALSE(ascii::contains("Ether net", "ethernet"));
    EXPECT_TRUE(ascii::matchesAt("My LAN", 3, "lan"));
    // Text that ends before the whole word has been compared is no match.
    EXPECT_FALSE(ascii::matchesAt("LA", 0, "lan"));
}

TEST(OutsideNames, OneCleanFormThatLeavesCleanNamesAlone) {
    const std::string blank = " ";
    // Each break character becomes its own blank, so \r\n leaves two, while a C1 control of two
    // bytes becomes one replacement. Strings holding a NUL give their length, as the literal would
    // otherwise end there.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Scarlett 18i20 USB", "Scarlett 18i20 USB"},
        {"  padded  \\ back\\slash ", "  padded  \\ back\\slash "},
        {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\xB9 \xC2\xA0 \xE2\x80\x94",
         "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\xB9 \xC2\xA0 \xE2\x80\x94"},
        {"", ""},
        // What would split a log line or move its fields: one blank each.
        {"a\tb\nc\r\nd\ve\ff", "a b c  d e f"},
        {"a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9"
         "d",
         "a b c d"},
        // What a terminal acts on: the replacement character.
        {"Hub\x1B]0;PWNED\x07\x1B[2J", "Hub" + bad + "]0;PWNED" + bad + bad + "[2J"},
        {std::string("nul\0end\x7F", 8), "nul" + bad + "end" + bad},
        {"C1 \xC2\x9B"
         "2J \xC2\x80\xC2\x9F",
         "C1 " + bad + "2J " + bad + bad},
        // Invalid UTF-8, as the repair gives it.
        {"a\xFF"
         "b\xE2\x80"
         "c\xC0\xAF\xED\xA0\x80",
         "a" + bad + "b" + bad + "c" + bad + bad + bad + bad + bad},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::cleanName(c.in), c.out) << c.in;
        EXPECT_EQ(Text::cleanText(c.in), c.out) << c.in;
        EXPECT_EQ(Text::cleanName(c.out), c.out) << "a clean name stays as it is: " << c.out;
    }
    // The overload for optionals changes its argument in place and keeps an absent name absent
    // instead of making it empty.
    std::optional<std::string> absent, tabbed = "a\tb";
    Text::cleanName(absent);
    Text::cleanName(tabbed);
    EXPECT_EQ(absent, std::nullopt);
    EXPECT_EQ(tabbed, "a b");
}

TEST(OutsideNames, LongNamesAreCutOnACharacterBoundary) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::size_t limit = Text::nameLimit;
    const std::string exact(limit, 'x');
    EXPECT_EQ(Text::cleanName(exact), exact);
    // The ellipsis counts towards the limit, so limit - 1 characters of the name remain.
    EXPECT_EQ(Text::cleanName(exact + "y"), std::string(limit - 1, 'x') + ellipsis);
    // Characters are counted, not bytes: a name of four-byte characters keeps whole ones.
    std::string keys;
    for (std::size_t i = 0; i < limit + 5; ++i) keys += "\xF0\x9F\x8E\xB9";
    const std::string cut = Text::cleanName(keys);
    // Each character takes four bytes, hence 4 * (limit - 1) bytes before the ellipsis.
    EXPECT_EQ(cut, keys.substr(0, 4 * (limit - 1)) + ellipsis);
    EXPECT_EQ(utf8Length(cut), limit);
    EXPECT_EQ(Text::cleanName(cut), cut);
    // A megabyte of a name: cleaned characters count, the cut is made once and the rest is not looked at.
    std::string huge = "Dock\t" + std::string(1 << 20, '\x1B');
    const std::string shown = Text::cleanName(huge);
    EXPECT_EQ(utf8Length(shown), limit);
    EXPECT_EQ(shown.substr(0, 5), "Dock ");
    // Command lines are cleaned but never cut: matching looks at their ends.
    EXPECT_EQ(Text::cleanText(exact + "\tend"), exact + " end");
}
