#include "Utf8Stream.hpp"

#include "Importers.hpp"

namespace roomtrace {

namespace {

// Where an unfinished but so far valid character starts at the end of `bytes`, or bytes.size().
std::size_t unfinishedTail(std::string_view bytes) {
    // A UTF-8 character has at most four bytes, so only the last three can start an unfinished one.
    const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t at = bytes.size(); at-- > from;) {
        auto c = static_cast<unsigned char>(bytes[at]);
        if ((c & 0xC0) == 0x80) continue;               // a continuation byte: look further back for its lead
        if (c < 0xC2 || c > 0xF4) return bytes.size();  // ASCII, or a byte that never starts a character
        std::size_t consumed = 0;
        // Invalid lead, or invalid before the end: not an unfinished character.
        if (utf8Sequence(bytes, at, consumed) != 0 || at + consumed != bytes.size()) return bytes.size();
        return at;
    }
    return bytes.size();
}

}  // namespace

std::string Utf8Stream::decode(std::string_view bytes) {
    std::string data = std::move(held_);
    data.append(bytes);
    const std::size_t cut = unfinishedTail(data);
    held_ = data.substr(cut);
    data.resize(cut);
    sanitizeUtf8InPlace(data);
    return data;
}

std::string Utf8Stream::finish() {
    std::string rest = std::move(held_);
    held_.clear();
    return sanitizeUtf8(rest);
}

}  // namespace roomtrace
