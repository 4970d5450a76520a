#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "JsonText.hpp"
#include "Text.hpp"

using namespace roomtrace;

namespace {

std::string written(std::string_view text, JsonText::Escapes escapes) {
    std::string out = "x";  // appended to what is there
    JsonText::appendString(out, text, escapes);
    return out.substr(1);
}

}  // namespace

// Both escapings over the characters where they could differ; stored rows and saved places hold these
// exact bytes.
TEST(JsonText, BothEscapingsByteForByte) {
    using std::string_literals::operator""s;
    struct Case {
        std::string in, stored, library;
    } cases[] = {
        {"", R"("")", R"("")"},
        {"plain text 123", R"("plain text 123")", R"("plain text 123")"},
        {R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")"},
        {R"(C:\path)", R"("C:\\path")", R"("C:\\path")"},
        {"a/b", R"("a\/b")", R"("a/b")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
        {"\x01\x1f"s + '\0' + "\x0b", R"("\u0001\u001f\u0000\u000b")", R"("\u0001\u001f\u0000\u000b")"},
        {"\x7f", "\"\x7f\"", "\"\x7f\""},
        {"\xC3\xA4\xE2\x96\xB6\xF0\x9F\x8E\xB9", "\"\xC3\xA4\xE2\x96\xB6\xF0\x9F\x8E\xB9\"",
         "\"\xC3\xA4\xE2\x96\xB6\xF0\x9F\x8E\xB9\""},
        // Invalid UTF-8: repaired in the store's text, copied as it is in the library's.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\"",
         "\"a\xFF"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\"", "\"\xC3\""},
        {"\xE2\x96/", "\"\xEF\xBF\xBD\\/\"", "\"\xE2\x96/\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\xC0\xAF\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.in, JsonText::Escapes::storedFields), c.stored) << c.in;
        EXPECT_EQ(written(c.in, JsonText::Escapes::library), c.library) << c.in;
    }
}

// The library's escaping is the library's own: a text written by hand and one the library writes are the
// same bytes. The store's reads back as the text, repaired.
TEST(JsonText, LibraryEscapingMatchesTheLibraryAndStoredReadsBack) {
    std::string every;
    for (int c = 1; c < 0x80; ++c) every += static_cast<char>(c);
    every += std::string(1, '\0') + "\xC3\xA4\xF0\x9F\x8E\xB9 \xED\x9F\xBF";
    for (const std::string& text : {every, std::string("\xE2\x82\xAC/\\\"x"), std::string("a\xFF\xC3")}) {
        if (isValidUtf8(text)) {
            EXPECT_EQ(written(text, JsonText::Escapes::library), nlohmann::json(text).dump()) << text;
        }
        EXPECT_EQ(nlohmann::json::parse(written(text, JsonText::Escapes::storedFields)).get<std::string>(),
                  sanitizeUtf8(text))
            << text;
    }
}
