/*
 * Turns a list of strings into its stored JSON array text and back. Writing puts every field
 * through one helper, so text assembled field by field elsewhere matches the whole-list encoder.
 * Reading tries a strict scan first and hands whatever that declines to nlohmann's parser.
 */
#include "FieldCodec.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "JsonText.hpp"

namespace roomtrace::FieldCodec {

void appendField(std::string& out, std::string_view field) {
    JsonText::appendString(out, field, JsonText::Escapes::storedFields);
}

std::string encode(const std::vector<std::string>& fields) {
    std::string out = "[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        appendField(out, fields[i]);
    }
    out += ']';
    return out;
}

namespace {
// The field lists the store writes itself: a compact array of ASCII strings with the simple escapes.
// Anything else (blanks, other values, \u escapes, bytes above 127) is left to the full JSON reader,
// so both give the same answer; this only saves a day's read most of its decoding time.
std::optional<std::vector<std::string>> decodePlain(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // The cast keeps bytes above 127 positive, so none can be mistaken for the -1 that marks the
    // end of the text.
    auto next = [&]() -> int { return at < text.size() ? static_cast<unsigned char>(text[at++]) : -1; };
    if (next() != '[') return std::nullopt;
    if (at < text.size() && text[at] == ']') return ++at == text.size() ? std::optional(out) : std::nullopt;
    for (;;) {
        if (next() != '"') return std::nullopt;
        std::string item;
        for (int c = next();; c = next()) {
            if (c == '"') break;
            // Also catches the end mark, since -1 is below 0x20: an unclosed string such as ["a
            // stops here instead of looping forever.
            if (c < 0x20 || c > 0x7e) return std::nullopt;
            if (c != '\\') {
                item += static_cast<char>(c);
                continue;
            }
            switch (next()) {
                case '"':
                    item += '"';
                    break;
                case '\\':
                    item += '\\';
                    break;
                case '/':
                    item += '/';
                    break;
                case 'b':
                    item += '\b';
                    break;
                case 'f':
                    item += '\f';
                    break;
                case 'n':
                    item += '\n';
                    break;
                case 'r':
                    item += '\r';
                    break;
                case 't':
                    item += '\t';
                    break;
                default:
                    return std::nullopt;
            }
        }
        out.push_back(std::move(item));
        int c = next();
        // The closing bracket must be the last byte; even a trailing newline goes to the full
        // parser.
        if (c == ']') return at == text.size() ? std::optional(out) : std::nullopt;
        if (c != ',') return std::nullopt;
    }
}
}  // namespace

std::vector<std::string> decode(const std::string& text) {
    if (auto plain = decodePlain(text)) return std::move(*plain);
    // With exceptions off, malformed text yields a discarded value, which is not an array and so
    // reads as an empty list.
    auto json = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!json.is_array()) return out;
    out.reserve(json.size());
    for (const auto& item : json) {
        // One wrong item empties the whole result: ["a",1] gives no fields, not just "a".
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace roomtrace::FieldCodec
