#pragma once

#include <string>

namespace roomtrace::test {

// Whether `text` holds a byte a terminal acts on or that splits a line: a C0 control but TAB and LF, DEL,
// or a C1 control in UTF-8.
inline bool holdsControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
    }
    return false;
}

}  // namespace roomtrace::test
