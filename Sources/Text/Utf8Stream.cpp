/*
 * Each piece is joined to the held tail, cut before any unfinished character, then sanitized.
 */
#include "Utf8Stream.hpp"

#include "Text.hpp"

namespace roomtrace {

std::string Utf8Stream::decode(std::string_view bytes) {
    std::string data = std::move(held_);
    data.append(bytes);
    const std::size_t cut = data.size() - unfinishedUtf8Tail(data);
    held_ = data.substr(cut);
    data.resize(cut);
    sanitizeUtf8InPlace(data);
    return data;
}

std::string Utf8Stream::finish() {
    std::string rest = std::move(held_);
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    held_.clear();
    return sanitizeUtf8(rest);
}

}  // namespace roomtrace
