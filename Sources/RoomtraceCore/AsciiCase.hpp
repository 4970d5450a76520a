#pragma once

#include <cstddef>
#include <string_view>

// ASCII letter case for matching names from devices and logs: only A to Z fold, every other byte (UTF-8
// included) compares as it is. Each match looks at a text once, so a name of any length costs time in
// proportion to its length.
namespace roomtrace::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A letter, digit or underscore: a character inside a word.
constexpr bool isWordChar(char c) { return isDigit(c) || c == '_' || (lower(c) >= 'a' && lower(c) <= 'z'); }

// Whether `word`, written in lower case, stands at `at` in `text`, letters compared without case.
constexpr bool matchesAt(std::string_view text, std::size_t at, std::string_view word) {
    if (at > text.size() || text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i]) return false;
    return true;
}

// Whether `word`, written in lower case, occurs anywhere in `text`, letters compared without case.
constexpr bool contains(std::string_view text, std::string_view word) {
    if (word.empty()) return true;
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at)
        if (lower(text[at]) == word[0] && matchesAt(text, at, word)) return true;
    return false;
}

}  // namespace roomtrace::ascii
