#pragma once

#include <string>
#include <string_view>
#include <vector>

// The stored text of an event's fields: a JSON array of strings, compact, "/" written as "\/", the same
// list always the same text. The store's rows are told apart by this text, so it never changes.
namespace roomtrace::FieldCodec {

std::string encode(const std::vector<std::string>& fields);
// Appends one field of that text: the JSON string, quoted and escaped.
void appendField(std::string& out, std::string_view field);
// Any JSON array of strings; anything else reads as an empty list.
std::vector<std::string> decode(const std::string& text);

}  // namespace roomtrace::FieldCodec
