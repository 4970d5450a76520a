/*
 * Writes a text as a quoted JSON string at the end of a caller's buffer. The exported function
 * turns its run-time choice of escaping into one of two compiled forms of the same loop. That loop
 * copies stretches that need no escape whole, then handles the one character or sequence that
 * stopped it.
 */
#include "JsonText.hpp"

#include "Text.hpp"

namespace roomtrace::JsonText {

namespace {

template <Escapes escapes>
void append(std::string& out, std::string_view text) {
    constexpr bool stored = escapes == Escapes::storedFields;
    static const char* hex = "0123456789abcdef";
    const std::size_t n = text.size();
    out += '"';
    std::size_t i = 0;
    while (i < n) {
        // Runs of characters that need nothing are copied in one go.
        std::size_t j = i;
        while (j < n) {
            const auto c = static_cast<unsigned char>(text[j]);
            if (c < 0x20 || c == '"' || c == '\\') break;
            // Only the stored form stops here; the library form copies slashes and bytes from 0x80
            // up within the run.
            if (stored && (c >= 0x80 || c == '/')) break;
            ++j;
        }
        out.append(text.data() + i, j - i);
        i = j;
        if (i == n) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (stored && c >= 0x80) {
            std::size_t consumed = 0;
            // A bad sequence gives one U+FFFD for its whole invalid prefix: E2 82 before "A" skips
            // two bytes, and "A" is read afresh.
            if (std::size_t length = utf8Sequence(text, i, consumed)) {
                out.append(text.data() + i, length);
                i += length;
            } else {
                out += "\xEF\xBF\xBD";
                i += consumed;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out += '"';
}

}  // namespace

void appendString(std::string& out, std::string_view text, Escapes escapes) {
    if (escapes == Escapes::storedFields)
        append<Escapes::storedFields>(out, text);
    else
        append<Escapes::library>(out, text);
}

}  // namespace roomtrace::JsonText
