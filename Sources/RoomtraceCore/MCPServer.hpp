#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roomtrace {

// A Model Context Protocol server: JSON-RPC 2.0 with one message per line in and one reply per line out.
// It offers read-only tools that its creator supplies and keeps no state between messages.
class MCPServer {
  public:
    // One tool offered to the assistant. No equality: `run` is a function.
    struct Tool {
        std::string name;
        std::string description;
        // The JSON Schema "properties" of the tool's arguments (a JSON object; anything else is listed as
        // {}).
        nlohmann::json properties = nlohmann::json::object();
        // Receives the call's arguments (always a JSON object) and returns the text result. A tool fails by
        // throwing an exception derived from std::exception; its what() is the text shown to the assistant.
        // Anything else thrown is reported as an unknown failure. Bytes that are not UTF-8 are replaced.
        std::function<std::string(const nlohmann::json& arguments)> run;
    };

    // Nesting deeper than this is treated as unreadable input, so that echoing or walking a message can
    // never exhaust the stack.
    static constexpr int maxNesting = 512;

    MCPServer(std::string name, std::string version, std::vector<Tool> tools);

    const std::vector<Tool>& tools() const { return tools_; }
    const std::string& name() const { return name_; }
    const std::string& version() const { return version_; }

    // The reply to one request line (without its newline), or nullopt when the message needs none.
    std::optional<std::string> handle(std::string_view line) const;

    // Answers every request line read from `input` until its end, writing each reply and a newline to
    // `output` at once. Also returns when `output` can no longer be written. Either may be non-blocking.
    void serve(int input = STDIN_FILENO, int output = STDOUT_FILENO) const;

    // For tools: the argument under `key` read as a number (truncated toward zero; a Boolean counts as 0 or
    // 1), `fallback` when it is missing or not a number; then raised to at least `lowest` and lowered to at
    // most `highest`, in that order. Numbers beyond the integer range saturate before the clamping.
    static std::int64_t intArgument(const nlohmann::json& arguments, std::string_view key,
                                    std::int64_t fallback, std::int64_t lowest, std::int64_t highest);

  private:
    std::vector<Tool> tools_;
    std::string name_;
    std::string version_;
};

}  // namespace roomtrace
