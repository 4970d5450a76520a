// A small front end over MCPServer for the official MCP client: a few tools, among them ones that
// misbehave the way real tools can (text that is not UTF-8, a thrown value that is no exception,
// properties left as an empty initializer). Standard input is made non-blocking first, as a client may
// hand it over.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "MCPServer.hpp"

using nlohmann::json;
using roomtrace::MCPServer;

int main() {
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    std::vector<MCPServer::Tool> tools = {
        {"usb_map",
         "USB devices, at most `limit` rows",
         {{"limit", {{"type", "integer"}}}},
         [](const json& args) {
             return "rows " + std::to_string(MCPServer::intArgument(args, "limit", 10, 1, 50));
         }},
        {"raw_bytes", "text that is not UTF-8", json::object(),
         [](const json&) { return std::string("caf\xe9 \xff ok"); }},
        {"throws_int", "fails with a thrown integer", json::object(),
         [](const json&) -> std::string { throw 42; }},
        {"fails", "fails with an exception", json::object(),
         [](const json&) -> std::string { throw std::runtime_error("store closed"); }},
        {"no_properties", "properties given as an empty initializer", {}, [](const json&) { return "ok"; }},
    };
    MCPServer("stagewarden-test", "0.1", std::move(tools)).serve();
    return 0;
}
