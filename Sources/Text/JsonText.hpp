#pragma once

#include <string>
#include <string_view>

// JSON strings written by hand, where a text is written so often that building the JSON library's tree
// first would cost more than the writing: the store's field lists and a log's saved place. Both keep texts
// that are already stored and compared byte for byte, so each escaping stays exactly as it is.
namespace roomtrace::JsonText {

// How a string is escaped. Both write quotation mark, backslash and the control characters below 0x20,
// with JSON's short escapes where it has them ("\n", "\t", ...) and as "\u00xx" otherwise.
enum class Escapes {
    // The store's field lists: "/" as "\/" as well, and bytes that are not UTF-8 replaced by U+FFFD as
    // the log importers replace them, so that the stored text reads back as what was written.
    storedFields,
    // The JSON library's own, for texts the library writes too: nothing else is escaped, and the text is
    // taken to be valid UTF-8 already (its bytes are copied as they are).
    library,
};

// Appends `text` as a JSON string, in quotation marks.
void appendString(std::string& out, std::string_view text, Escapes escapes);

}  // namespace roomtrace::JsonText
