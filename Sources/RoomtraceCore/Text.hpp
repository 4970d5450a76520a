#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

// Text helpers that depend on nothing but the standard library, for the programs, the core and the
// agent alike.
namespace roomtrace::Text {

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
