/*
 * Feeds byte chunks to a Utf8Stream and checks that the joined output does not depend on where a
 * character was split.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utf8Stream.hpp"

using namespace roomtrace;

TEST(Utf8Stream, CharactersSplitBetweenReadsStayWhole) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::string text;
    } cases[] = {
        {"two-byte character split", {"a\xC3", "\xA4z"}, "a\xC3\xA4z"},
        {"four-byte character over three reads", {"\xF0\x9F", "\x8E", "\xB9!"}, "\xF0\x9F\x8E\xB9!"},
        {"invalid bytes are replaced",
         {"a\xFF\xFE", "b"},
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {"a lead byte followed by text is replaced", {"a\xC3", "z"}, "a\xEF\xBF\xBDz"},
        {"unfinished at the end is replaced", {"a\xE2\x82"}, "a\xEF\xBF\xBD"},
        {"a byte that never starts a character is not held", {"a\xC0", "\x80"}, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // Each case needs its own stream, since bytes held back from one read wait for the next.
    for (const auto& c : cases) {
        Utf8Stream stream;
        std::string text;
        for (const auto& read : c.reads) text += stream.decode(read);
        // Only finish() tells the stream that a held start such as \xE2\x82 stays incomplete.
        text += stream.finish();
        EXPECT_EQ(text, c.text) << c.what;
    }
}
