/*
 * Measures, repairs, cuts and cleans byte strings that should be UTF-8, and filters stream output
 * for a terminal. Nearly all of the decoding rests on one strict measuring function, which tells
 * its callers how far to advance after a good or a bad sequence. The cleaning and terminal forms
 * then decide by code point what to copy, replace or spell out. The stream buffer collects written
 * bytes until a line is complete or a flush comes, so that a character split over two writes is
 * judged whole.
 */
#include "Text.hpp"

#include <algorithm>
#include <cstdint>

namespace roomtrace {

namespace {

// Length of the line break starting at `i`, or 0 when there is none.
std::size_t breakLength(std::string_view text, std::size_t i) {
    // Reads without a check, so `i` must lie inside the text. CR looks one byte ahead so that CR
    // LF counts as a single break; a CR at the very end counts as 1.
    unsigned char c = text[i];
    if (c == '\r') return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        unsigned char d = text[i + 2];
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

}  // namespace

// The lead byte fixes the length and narrows the range of the second byte, which is enough to
// exclude overlong forms, surrogates and values above U+10FFFF. `at` must be inside `bytes`. For
// E2 82 41 the third byte fails, so the result is 0 with `consumed` 2; for E0 80 the second byte
// already fails and `consumed` is 1.
std::size_t utf8Sequence(std::string_view bytes, std::size_t at, std::size_t& consumed) {
    unsigned char c = bytes[at];
    consumed = 1;
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // no overlong forms
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    std::size_t good = 1;
    while (good < len && at + good < bytes.size()) {
        unsigned char d = bytes[at + good];
        if (good == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
        ++good;
    }
    // At least 1 even on failure, so a loop that advances by `consumed` always moves on.
    consumed = good;
    return good == len ? len : 0;
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t consumed = 0;
        std::size_t len = utf8Sequence(bytes, i, consumed);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            // Runs of ASCII are by far the most common; copy them in one go.
            std::size_t j = i + 1;
            while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
            out.append(bytes.substr(i, j - i));
            i = j;
            continue;
        }
        std::size_t consumed = 0;
        std::size_t len = utf8Sequence(bytes, i, consumed);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // The longest valid start of a sequence is replaced by one replacement character.
            out.append(kReplacement);
            // The byte that broke the sequence is not skipped, because it may start a valid
            // character itself.
            i += consumed;
        }
    }
    return out;
}

void sanitizeUtf8InPlace(std::string& text) {
    if (!isValidUtf8(text)) text = sanitizeUtf8(std::string_view(text));
}

char32_t utf8CodePoint(std::string_view bytes, std::size_t length) {
    auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
    if (length == 1) return byte(0);
    // The shift strips the length bits from the lead byte, and each later byte adds six bits. For
    // E2 80 A6 with length 3 the mask is 0x0F, giving 2, then 0x80, then 0x2026. Nothing is
    // validated here, so the length must come from `utf8Sequence`.
    char32_t value = byte(0) & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) value = value << 6 | (byte(i) & 0x3F);
    return value;
}

std::size_t utf8Length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::size_t unfinishedUtf8Tail(std::string_view bytes) {
    // A UTF-8 character has at most four bytes, so only the last three can start an unfinished one.
    const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
    // The decrement happens after the comparison, so the body sees the last byte first and `from`
    // last, and an empty input never enters. For "a" E2 80 the loop passes 80, finds the lead E2
    // at 1, and returns 2.
    for (std::size_t at = bytes.size(); at-- > from;) {
        auto c = static_cast<unsigned char>(bytes[at]);
        if ((c & 0xC0) == 0x80) continue;    // a continuation byte: look further back for its lead
        if (c < 0xC2 || c > 0xF4) return 0;  // ASCII, or a byte that never starts a character
        std::size_t consumed = 0;
        // Invalid lead, or invalid before the end: not an unfinished character.
        if (utf8Sequence(bytes, at, consumed) != 0 || at + consumed != bytes.size()) return 0;
        return bytes.size() - at;
    }
    return 0;
}

// Rules out bytes that cannot start a break before making the full check, as callers may ask at
// each position. `at` must be inside the text.
std::size_t lineBreakLength(std::string_view text, std::size_t at) {
    unsigned char c = text[at];
    if (c >= 0x20 && c != 0xC2 && c != 0xE2) return 0;
    return breakLength(text, at);
}

// The pieces are views into `text`, which must outlive them. Going byte by byte is sound in valid
// UTF-8, since continuation bytes are never below 0x20 nor equal to C2 or E2.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Every break character starts with a byte below 0x20 or with 0xC2 / 0xE2.
        unsigned char c = text[i];
        if (c >= 0x20 && c != 0xC2 && c != 0xE2) {
            ++i;
            continue;
        }
        std::size_t len = breakLength(text, i);
        if (!len) {
            ++i;
            continue;
        }
        // Nothing between two breaks means an empty line, which is dropped here: "a\n\nb" gives
        // "a" and "b".
        if (i > start) lines.push_back(text.substr(start, i - start));
        i += len;
        start = i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The result has at least one piece, since empty text yields one empty view. "a\nb" gives "a" and
// "b"; "a\n" gives "a" and "". The views point into `text`.
std::vector<std::string_view> cutAtLf(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

std::string_view trimmed(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // A byte outside `blanks` is known to exist by now, so the search from the end cannot fail.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace roomtrace

namespace roomtrace::ascii {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

}  // namespace roomtrace::ascii

namespace roomtrace::Text {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The length of the well-formed UTF-8 character at the start of `text` (2 to 4 bytes), with its code
// point; 0 when it is not one.
std::size_t multiByte(std::string_view text, char32_t& codePoint) {
    std::size_t consumed = 0;
    const std::size_t length = utf8Sequence(text, 0, consumed);
    if (length < 2) return 0;
    codePoint = utf8CodePoint(text, length);
    return length;
}

// ESC has its own short form; other bytes get two hex digits, so 0x07 is written as "\x07".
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
        char32_t codePoint = 0;
        const std::size_t length = multiByte(text.substr(i), codePoint);
        // Only one byte is taken, so each byte of a broken sequence stays visible: E2 80 at the
        // end is shown as "\xe2\x80".
        if (length == 0) {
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

}  // namespace

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// TAB and the line breaks that split a log line or its fields when it is read back.
constexpr bool splitsLine(char32_t c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// Overlaps with `splitsLine` at TAB, the C0 line breaks and NEL, so that one has to be asked first
// for them to become blanks.
constexpr bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// `text` cleaned, at most `limit` characters of it (the last of them the ellipsis when it was cut).
std::string cleaned(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit * 4));
    std::size_t characters = 0;
    std::size_t keep = 0;  // the bytes of the first `limit` - 1 characters, once there are as many
    for (std::size_t i = 0; i < text.size(); ++characters) {
        // Reached only when text remains beyond the limit, so a name of exactly 256 characters is
        // kept whole. With 257, the output is cut back to the first 255 and the ellipsis makes
        // 256.
        if (characters == limit) {
            out.resize(keep);
            out += kEllipsis;
            return out;
        }
        // Counts output bytes, since a replacement may differ in length from what it replaces. An
        // invalid sequence counts as one character.
        if (characters + 1 == limit) keep = out.size();
        std::size_t consumed = 0;
        const std::size_t length = utf8Sequence(text, i, consumed);
        if (length == 0) {
            out += kReplacement;
            i += consumed;
            continue;
        }
        const char32_t c = utf8CodePoint(text.substr(i), length);
        if (splitsLine(c))
            out += ' ';
        else if (isControl(c))
            out += kReplacement;
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace

// A text has no more characters than bytes, so a limit one above its size is never reached and
// nothing is cut.
std::string cleanText(std::string_view text) { return cleaned(text, text.size() + 1); }

std::string cleanName(std::string_view name) { return cleaned(name, nameLimit); }

void cleanName(std::optional<std::string>& name) {
    if (name) name = cleanName(*name);
}

std::string terminalSafe(std::string_view text) { return safe(text, false); }

std::string terminalSafeLines(std::string_view text) { return safe(text, true); }

// No more bytes can come, so even an unfinished character is passed on, shown as escaped bytes.
TerminalSafeBuffer::~TerminalSafeBuffer() { pass(true); }

// No put area is set, so a single character written to the buffer arrives here. An end-of-file
// argument carries no character and is answered with a success value.
TerminalSafeBuffer::int_type TerminalSafeBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_ += traits_type::to_char_type(c);
    if (pending_.back() == '\n') pass(false);
    return c;
}

std::streamsize TerminalSafeBuffer::xsputn(const char* text, std::streamsize count) {
    pending_.append(text, static_cast<std::size_t>(count));
    // Searching the new piece is enough: `pending_` holds no LF between calls, because each one is
    // passed on as it arrives.
    if (std::string_view(text, static_cast<std::size_t>(count)).find('\n') != std::string_view::npos)
        pass(false);
    return count;
}

// A flush also shows a line without an LF, such as a prompt, but holds back a character cut at the
// end. With "ok" E2 80 pending, "ok" goes out and two bytes wait for the next write.
int TerminalSafeBuffer::sync() {
    pass(false);
    const std::size_t keep = unfinishedUtf8Tail(pending_);
    const std::string shown = terminalSafeLines(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    target_->sputn(shown.data(), static_cast<std::streamsize>(shown.size()));
    return target_->pubsync();
}

void TerminalSafeBuffer::pass(bool all) {
    // A cut after an LF cannot split a character, since LF is never part of a multi-byte sequence.
    const std::size_t end = all ? pending_.size() : pending_.rfind('\n') + 1;  // npos + 1 is 0
    if (end == 0) return;
    const std::string shown = terminalSafeLines(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end);
    target_->sputn(shown.data(), static_cast<std::streamsize>(shown.size()));
    if (all) target_->pubsync();
}

// `old_` must be initialised before `buffer_`, which takes it as its target; the order of the
// member declarations ensures this.
TerminalSafeStream::TerminalSafeStream(std::ostream& stream)
    : stream_(stream), old_(stream.rdbuf()), buffer_(old_) {
    stream_.rdbuf(&buffer_);
}

// The flush has to come while the filter is still installed. The old buffer is put back before
// `buffer_` is destroyed, so the stream never points at a dead buffer; that destruction then sends
// any held bytes to `old_`, which must still exist.
TerminalSafeStream::~TerminalSafeStream() {
    stream_.flush();
    stream_.rdbuf(old_);
}

}  // namespace roomtrace::Text
