#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

// Text helpers that depend on nothing but the standard library, for the programs, the core, the rules,
// the agent and the platform layer alike: UTF-8 checks and repair, cutting lines, ASCII case, trimming and
// the terminal-safe form.
namespace roomtrace {

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);
// The same in place; text that is already valid is left as it is without a copy.
void sanitizeUtf8InPlace(std::string& text);
bool isValidUtf8(std::string_view bytes);
// Length of the valid UTF-8 sequence starting at `at` (1 for ASCII), or 0 when it is invalid; `consumed`
// is then the invalid prefix (at least one byte) that one replacement character stands for.
std::size_t utf8Sequence(std::string_view bytes, std::size_t at, std::size_t& consumed);
// The code point of the valid sequence of `length` bytes (as `utf8Sequence` measured it) at the start of
// `bytes`.
char32_t utf8CodePoint(std::string_view bytes, std::size_t length);
// How many characters (code points) `text` has: every byte that does not continue a character counts.
std::size_t utf8Length(std::string_view text);
// How many bytes at the end of `bytes` are a character that is valid so far but not finished (at most
// three), so that a reader of a stream that arrives in pieces can hold them back until the rest comes.
std::size_t unfinishedUtf8Tail(std::string_view bytes);

// Cuts text into lines at LF, VT, FF, CR (CR LF as one), NEL, U+2028 and U+2029; empty lines dropped.
std::vector<std::string_view> splitLines(std::string_view text);
// Pieces of `text` cut at every LF, empty pieces kept: the last one is what follows the last LF (empty
// after a final LF), an unfinished line.
std::vector<std::string_view> cutAtLf(std::string_view text);
// Length of the line break that starts at `at` (2 for CR LF), or 0 when none does.
std::size_t lineBreakLength(std::string_view text, std::size_t at);

// `text` without the bytes of `blanks` at either end.
std::string_view trimmed(std::string_view text, std::string_view blanks = " \t");

}  // namespace roomtrace

// ASCII letter case for matching names from devices and logs: only A to Z fold, every other byte (UTF-8
// included) compares as it is. Each match looks at a text once, so a name of any length costs time in
// proportion to its length.
namespace roomtrace::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `text` with A to Z in lower case.
std::string lowered(std::string_view text);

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

namespace roomtrace::Text {

// The one form a text from outside the system takes where it enters (names of USB, MIDI and audio
// devices, MIDI clients, overload reports, process command lines), so that the agent's log and the
// in-process recorder's store hold the same text and a log line stays one line with its fields in place:
// invalid UTF-8 becomes U+FFFD, TAB and every line break the log's reader knows (LF, VT, FF, CR, NEL,
// U+2028, U+2029) become one blank, every other C0 control, DEL and every C1 control becomes U+FFFD.
// Text that holds none of these is returned byte for byte; cleaning clean text changes nothing.
std::string cleanText(std::string_view text);

// The most characters (code points) a name keeps.
inline constexpr std::size_t nameLimit = 256;

// `cleanText` for a name, which also keeps a readable length: a name of more than `nameLimit` characters
// keeps its first `nameLimit` - 1 and ends in "…" (U+2026), cut on a character boundary. A name of any
// length costs time in proportion to the part that is kept.
std::string cleanName(std::string_view name);
// The same for a name that may be absent, in place.
void cleanName(std::optional<std::string>& name);

// `text` as it may safely reach a terminal: names and fields come from devices, logs and other programs,
// and a control character among them could retitle, clear or reprogram the user's terminal. Every C0
// control but TAB, DEL, every C1 control and every byte that is not part of valid UTF-8 is shown in a
// visible form: ESC as "\e", other single bytes as "\x07", C1 characters as "\u009b". Everything else,
// the backslash included, stays as it is, so the function changes nothing in text that is already safe.
std::string terminalSafe(std::string_view text);
// The same for a text of several lines: its line breaks (LF) are kept.
std::string terminalSafeLines(std::string_view text);

// A stream buffer that passes what is written through `terminalSafeLines` on to another buffer, a line at
// a time (and what is pending when the stream is flushed).
class TerminalSafeBuffer : public std::streambuf {
  public:
    explicit TerminalSafeBuffer(std::streambuf* target) : target_(target) {}
    ~TerminalSafeBuffer() override;
    TerminalSafeBuffer(const TerminalSafeBuffer&) = delete;
    TerminalSafeBuffer& operator=(const TerminalSafeBuffer&) = delete;

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

  private:
    // Writes the complete lines of `pending_`, or everything but an unfinished UTF-8 character at its end
    // when `all` is set.
    void pass(bool all);
    std::streambuf* target_;
    std::string pending_;
};

// For as long as it lives, everything written to `stream` reaches its old buffer terminal-safe.
class TerminalSafeStream {
  public:
    explicit TerminalSafeStream(std::ostream& stream);
    ~TerminalSafeStream();
    TerminalSafeStream(const TerminalSafeStream&) = delete;
    TerminalSafeStream& operator=(const TerminalSafeStream&) = delete;

  private:
    std::ostream& stream_;
    std::streambuf* old_;
    TerminalSafeBuffer buffer_;
};

}  // namespace roomtrace::Text
