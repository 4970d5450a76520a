// libFuzzer target for MCPServer::handle: any line must give either no reply or one line holding a JSON
// object, and the integer helper must stay inside its bounds. Built and run by run-fuzz, never by CMake.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "MCPServer.hpp"

using nlohmann::json;
using roomtrace::MCPServer;

namespace {

constexpr std::int64_t lowest = -3, highest = 100;

std::vector<MCPServer::Tool> fuzzTools() {
    return {
        {"echo",
         "its arguments",
         {{"text", {{"type", "string"}}}},
         [](const json& args) { return args.dump(); }},
        {"count",
         "a clamped number",
         {{"n", {{"type", "integer"}}}},
         [](const json& args) {
             const auto n = MCPServer::intArgument(args, "n", 5, lowest, highest);
             if (n < lowest || n > highest) std::abort();
             return std::to_string(n);
         }},
        {"fails", "always fails", json::object(),
         [](const json& args) -> std::string {
             throw std::runtime_error(args.contains("why") ? args["why"].dump() : "no reason");
         }},
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MCPServer server("fuzz", "0", fuzzTools());
    const auto reply = server.handle(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!reply) return 0;
    if (reply->find('\n') != std::string::npos) std::abort();
    const json parsed = json::parse(*reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) std::abort();
    if (*reply != "{}" && parsed.value("jsonrpc", "") != "2.0") std::abort();
    return 0;
}
