/*
 * Turns control characters and invalid UTF-8 into visible escapes, for single strings and for
 * whole output streams. The function safe walks the bytes once, with multiByte judging whatever
 * lies outside ASCII. The stream buffer collects writes in pending_ and sends them through the
 * same filter at line breaks, on flush and on destruction, so a character split over two writes is
 * still judged whole.
 */
#include "Text.hpp"

#include <cstdint>

namespace roomtrace::Text {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The length of the well-formed UTF-8 character at the start of `text` (2 to 4 bytes), with its code
// point; 0 when it is not one (a lone or stray byte, an overlong form, a surrogate, beyond U+10FFFF or
// cut short).
std::size_t multiByte(std::string_view text, std::uint32_t& codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t low = 0;
    // c0 and c1 could only begin overlong forms, and f5 upwards would pass U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, codePoint = lead & 0x1f, low = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, codePoint = lead & 0x0f, low = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, codePoint = lead & 0x07, low = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3f);
    }
    // The lead byte alone does not rule these out: e0 80 80 decodes to 0, below the 0x800 in low,
    // and ed a0 80 to the surrogate 0xd800.
    if (codePoint < low || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
    return length;
}

void appendByte(std::string& out, unsigned char c) {
    if (c == 0x1b) {
        out += "\\e";
        return;
    }
    out += "\\x";
    out += hexDigits[c >> 4];
    out += hexDigits[c & 15];
}

std::string safe(std::string_view text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c >= 0x20 && c != 0x7f) || c == '\t' || (c == '\n' && keepLineBreaks))
                out += static_cast<char>(c);
            else
                appendByte(out, c);
            ++i;
            continue;
        }
        std::uint32_t codePoint = 0;
        const std::size_t length = multiByte(text.substr(i), codePoint);
        if (length == 0) {
            // Only this one byte is escaped, so a valid character right after a stray lead byte
            // survives.
            appendByte(out, c);
            ++i;
        } else if (codePoint <= 0x9f) {
            out += "\\u00";
            out += hexDigits[codePoint >> 4];
            out += hexDigits[codePoint & 15];
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// Bytes at the end of `text` that may be the start of a UTF-8 character still to come.
std::size_t unfinishedTail(std::string_view text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back
        // For e2 82 the lead is found at back = 2 and needs 3 bytes, so 2 are held; once ac
        // follows, needed equals back and nothing is held.
        const std::size_t needed = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        return needed > back ? back : 0;
    }
    return 0;
}

}  // namespace

std::string terminalSafe(std::string_view text) { return safe(text, false); }

std::string terminalSafeLines(std::string_view text) { return safe(text, true); }

TerminalSafeBuffer::~TerminalSafeBuffer() { pass(true); }

TerminalSafeBuffer::int_type TerminalSafeBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_ += traits_type::to_char_type(c);
    if (pending_.back() == '\n') pass(false);
    return c;
}

std::streamsize TerminalSafeBuffer::xsputn(const char* text, std::streamsize count) {
    pending_.append(text, static_cast<std::size_t>(count));
    if (std::string_view(text, static_cast<std::size_t>(count)).find('\n') != std::string_view::npos)
        pass(false);
    return count;
}

int TerminalSafeBuffer::sync() {
    pass(false);
    // The complete lines are out by now; a prompt without a line break follows here, while a split
    // character waits for its remaining bytes.
    const std::size_t keep = unfinishedTail(pending_);
    const std::string shown = terminalSafeLines(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    target_->sputn(shown.data(), static_cast<std::streamsize>(shown.size()));
    return target_->pubsync();
}

void TerminalSafeBuffer::pass(bool all) {
    // With all set, even a character cut short goes out, as \x escapes, since nothing can complete
    // it any more.
    const std::size_t end = all ? pending_.size() : pending_.rfind('\n') + 1;  // npos + 1 is 0
    if (end == 0) return;
    const std::string shown = terminalSafeLines(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end);
    target_->sputn(shown.data(), static_cast<std::streamsize>(shown.size()));
    if (all) target_->pubsync();
}

TerminalSafeStream::TerminalSafeStream(std::ostream& stream)
    : stream_(stream), old_(stream.rdbuf()), buffer_(old_) {
    stream_.rdbuf(&buffer_);
}

TerminalSafeStream::~TerminalSafeStream() {
    // Flushing comes first, while buffer_ is still installed. The old buffer is back before
    // buffer_ is destroyed, whose destructor writes any held bytes straight to it.
    stream_.flush();
    stream_.rdbuf(old_);
}

}  // namespace roomtrace::Text
