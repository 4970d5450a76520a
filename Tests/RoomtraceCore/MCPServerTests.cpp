/*
 * Drives an MCP server made of small lambda tools through its two entrances: handle, which turns
 * one line of JSON-RPC into a reply or none, and serve, which does so for line after line from one
 * descriptor to another until the input ends. The handle tests compare replies mostly as exact
 * text, put together by the helpers below. The serve tests talk over pipes, where the order of
 * closing matters: closing the input's write end lets serve return, and closing the output's write
 * end lets a drain finish.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>

#include "MCPServer.hpp"
#include "Support/Wait.hpp"
#include "UniqueFd.hpp"

using namespace roomtrace;
using nlohmann::json;

namespace {

// The initialize test compares this text whole, so a change to the server's wording has to be made
// here too.
const char* const instructionsText =
    "Stagewarden (was Roomtrace): read-only view of the studio Mac. USB map with rated vs actual speed, slow "
    "links, status cards, and what happened (CS12 resets, MIDI port changes, audio overloads, Logic "
    "launches). Nothing here changes the studio.";

// Each tool stands for one way a call can go: an integer argument that is clamped, an exception,
// arguments handed through, and output that is not valid text. The tools/list test relies on their
// number and order.
MCPServer makeServer() {
    std::vector<MCPServer::Tool> tools = {
        {"usb_map",
         "USB devices",
         {{"limit", {{"type", "integer"}}}},
         [](const json& args) {
             // With a fallback of 10 and a range of 1 to 50, a limit of 3 gives "rows 3 at a/b"
             // and no limit gives "rows 10 at a/b". The slash shows that the reply does not escape
             // it.
             return "rows " + std::to_string(MCPServer::intArgument(args, "limit", 10, 1, 50)) + " at a/b";
         }},
        {"fails", "always fails", json::object(),
         [](const json&) -> std::string { throw std::runtime_error("store closed"); }},
        {"echo", "its arguments", json::object(), [](const json& args) { return args.dump(); }},
        {"raw", "bytes that are not UTF-8", json::object(), [](const json&) { return std::string("\xff"); }},
    };
    return MCPServer("stagewarden", "1.2.3", std::move(tools));
}

// The id is JSON text, so a string id must bring its own quotes. The message is pasted in
// unescaped, so quotes inside it must already carry their backslashes. The keys stand in
// alphabetical order, as the JSON library writes them, because replies are compared byte for byte.
std::string error(const std::string& id, int code, const std::string& message) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
}

// Unlike in error, the text is escaped here by the JSON library, so callers pass it plain. It must
// be valid UTF-8, since dump throws on anything else.
std::string toolText(const std::string& id, const std::string& text, bool isError) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" + json(text).dump() +
           R"(,"type":"text"}],"isError":)" + (isError ? "true" : "false") + "}}";
}

// The id is fixed at 7, which is why the expected replies to tool calls carry that number.
std::string call(const std::string& params) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)" + params + "}";
}

// Whether a thread of this process waits in the kernel: a server thread blocked on its input or output.
bool asleep(pid_t thread) {
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The line reads like "12 (name) S ...". The name may itself hold spaces and parentheses, so
    // the last closing one is taken, and the state letter is two characters after it. A thread
    // that is gone leaves the text empty, which counts as not asleep.
    const auto name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
}

// A depth of 2 gives "[[]]", which is valid JSON, so only its depth can be a reason to refuse it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Both ends of a pipe, closed when done with.
struct TestPipe {
    PipeEnds ends = PipeEnds::make();
    TestPipe() {
        if (!ends.read) throw std::runtime_error("pipe");
    }
    int read() const { return ends.read.get(); }
    int write() const { return ends.write.get(); }
    // With no reader left, a write to the pipe fails with a broken-pipe error.
    void closeRead() { ends.read.reset(); }
    // The reader sees the end of input only after this, once the bytes still in the pipe are read.
    void closeWrite() { ends.write.reset(); }
    void send(const std::string& text) const {
        // A write may take only part of the text, so the loop goes on from what was accepted. It
        // blocks while the pipe is full, so a text larger than the pipe needs someone reading at
        // the same time.
        for (std::size_t done = 0; done < text.size();) {
            const auto n = ::write(write(), text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<std::size_t>(n);
        }
    }
    // Everything until the writer closes.
    std::string drain() const {
        std::string out;
        char buffer[4096];
        // A read of 0 bytes means that the write end is closed. This object holds a write end
        // itself, so closeWrite has to come first or the loop waits forever.
        while (const auto n = ::read(read(), buffer, sizeof buffer)) {
            if (n < 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // One line as soon as it arrives, or nullopt when nothing complete comes within five seconds.
    std::optional<std::string> line() const {
        std::string out;
        char c;
        while (true) {
            // Reading byte by byte leaves whatever follows the newline in the pipe for the next
            // call. The wait starts anew for each byte, so a long line that keeps arriving is not
            // cut off. A writer that closes in the middle of a line gives nullopt, because the
            // read then returns 0.
            pollfd p{read(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0 || ::read(read(), &c, 1) != 1) return std::nullopt;
            if (c == '\n') return out;
            out.push_back(c);
        }
    }
};

}  // namespace

TEST(MCPServer, RepliesToEachKindOfMessage) {
    const auto server = makeServer();
    const std::string ping = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    // An empty reply means that the server stays silent, which is right for a message without an
    // id, even when its method is unknown. An id of null is still an id and gets an answer.
    // Arguments that are no object, such as [1,2], reach the tool as an empty object.
    struct Case {
        std::string line;
        std::optional<std::string> reply;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", ping},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a/b","method":"ping"})", R"({"id":"a/b","jsonrpc":"2.0","result":{}})"},
        {"\xEF\xBB\xBF  \t{\"id\":1,\"method\":\"ping\"}\r", ping},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {R"({"method":"no/such"})", std::nullopt},
        {R"({"params":{}})", std::nullopt},
        {R"({"id":3})", error("3", -32600, "invalid request")},
        {R"({"id":3,"method":42})", error("3", -32600, "invalid request")},
        {R"({"id":3,"method":"resources/list"})", error("3", -32601, "method not found")},
        {"hello", error("null", -32700, "parse error")},
        {"", error("null", -32700, "parse error")},
        {R"([{"id":1,"method":"ping"}])", error("null", -32700, "parse error")},
        {R"("text")", error("null", -32700, "parse error")},
        // A line that is no JSON as a whole still shows the id its client waits for.
        {R"({"id":1,"method":"ping"} {})", error("1", -32700, "parse error")},
        {"{\"id\":1,\"method\":\"ping\",\"x\":\"\xc3\x28\"}", error("1", -32700, "parse error")},
        {R"({"id":"q","method":"ping",)", error("\"q\"", -32700, "parse error")},
        {R"({"method":"ping","x":[},"id":4})", error("null", -32700, "parse error")},
        {R"({"id":{"a":1},"method":"ping",)", error("null", -32700, "parse error")},
        {call(R"({"name":"nope"})"), error("7", -32602, "unknown tool")},
        {call(R"({"name":5})"), error("7", -32602, "unknown tool")},
        {call(R"({})"), error("7", -32602, "unknown tool")},
        {R"({"id":7,"method":"tools/call","params":"usb_map"})", error("7", -32602, "unknown tool")},
        {call(R"({"name":"usb_map","arguments":{"limit":3}})"), toolText("7", "rows 3 at a/b", false)},
        {call(R"({"name":"usb_map"})"), toolText("7", "rows 10 at a/b", false)},
        {call(R"({"name":"echo","arguments":[1,2]})"), toolText("7", "{}", false)},
        {call(R"({"name":"echo","arguments":{"é":"ü/"}})"), toolText("7", "{\"é\":\"ü/\"}", false)},
        {call(R"({"name":"fails"})"), toolText("7", "Error: store closed", true)},
        // Bytes that are not UTF-8 are replaced, so the reply is still JSON and keeps its id.
        {call(R"({"name":"raw"})"), toolText("7", "\xEF\xBF\xBD", false)},
    };
    for (const auto& c : cases) EXPECT_EQ(server.handle(c.line), c.reply) << c.line;
}

TEST(MCPServer, InitializeEchoesOrDefaultsProtocolVersion) {
    const auto server = makeServer();
    struct Case {
        // The params text brings its own leading comma, so the empty case leaves the member out of
        // the request altogether.
        std::string params, version;
    } cases[] = {
        {"", "2025-06-18"},
        {R"(,"params":{"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"(,"params":{"protocolVersion":"2025-06-18"})", "2025-06-18"},
        // Versions whose rules this server does not follow get the default.
        {R"(,"params":{"protocolVersion":"2025-03-26"})", "2025-06-18"},
        {R"(,"params":{"protocolVersion":"2099-01-01"})", "2025-06-18"},
        {R"(,"params":{"protocolVersion":""})", "2025-06-18"},
        {R"(,"params":{"protocolVersion":20241105})", "2025-06-18"},
        {R"(,"params":["2024-11-05"])", "2025-06-18"},
    };
    for (const auto& c : cases) {
        const auto reply = server.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize")" + c.params + "}");
        ASSERT_TRUE(reply) << c.params;
        const json expected = {{"jsonrpc", "2.0"},
                               {"id", 0},
                               {"result",
                                {{"protocolVersion", c.version},
                                 {"capabilities", {{"tools", json::object()}}},
                                 {"serverInfo", {{"name", "stagewarden"}, {"version", "1.2.3"}}},
                                 {"instructions", instructionsText}}}};
        // The reply is parsed before it is compared, so the order of its keys does not matter
        // here.
        EXPECT_EQ(json::parse(*reply), expected) << c.params;
    }
}

TEST(MCPServer, ListsToolsInOrderAsReadOnly) {
    const auto reply = makeServer().handle(R"({"id":"x","method":"tools/list","params":{}})");
    ASSERT_TRUE(reply);
    const auto tools = json::parse(*reply).at("result").at("tools");
    ASSERT_EQ(tools.size(), 4u);
    // The tool supplies only the properties; the server wraps them in the object schema and adds
    // the read-only annotations.
    EXPECT_EQ(tools[0], json::parse(R"({"name":"usb_map","description":"USB devices",
        "inputSchema":{"type":"object","properties":{"limit":{"type":"integer"}},"additionalProperties":false},
        "annotations":{"readOnlyHint":true,"openWorldHint":false}})"));
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool.at("name"));
    // The names come in the order the tools were given, not sorted: "fails" stands before "echo".
    EXPECT_EQ(names, (std::vector<std::string>{"usb_map", "fails", "echo", "raw"}));
}

TEST(MCPServer, SurvivesHostileLines) {
    const auto server = makeServer();
    const auto parseError = error("null", -32700, "parse error");
    // Together with the two objects around it this nests 202 deep and must pass, while the 600
    // brackets further down must not, so the depth limit has to lie between them.
    const std::string deepParams = R"({"id":1,"method":"ping","params":{"a":)" + nested(200) + "}}";
    // Brackets inside a string are text and must not count towards the depth.
    const std::string bracketsInText = R"({"id":1,"method":"ping","params":{"a":")" + nested(100000) + "\"}}";
    EXPECT_EQ(server.handle(nested(100000)), parseError);
    // Past the depth limit the id is still read, and the error comes back under it.
    EXPECT_EQ(server.handle(R"({"id":1,"method":"ping","params":)" + nested(100000) + "}"),
              error("1", -32700, "parse error"));
    // Here the id comes after the deep value, so the search for it has to get past all the
    // brackets.
    EXPECT_EQ(server.handle(R"({"method":"ping","params":)" + nested(600) + R"(,"id":"deep"})"),
              error("\"deep\"", -32700, "parse error"));
    // The id itself is nested too deep to be read, so the error goes out under null.
    EXPECT_EQ(server.handle(R"({"method":"ping","id":)" + nested(100000) + "}"), parseError);
    EXPECT_EQ(server.handle(deepParams), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(server.handle(bracketsInText), R"({"id":1,"jsonrpc":"2.0","result":{}})");

    const std::string big(50u << 20, 'x');
    EXPECT_EQ(server.handle(big), parseError);
    // The opening bracket makes the line begin like an array, so it fails inside a value instead
    // of at its first byte.
    EXPECT_EQ(server.handle("[" + big), parseError);
    // Size alone is no reason to refuse a line: 50 MiB of valid JSON are answered as usual.
    EXPECT_EQ(server.handle(R"({"id":2,"method":"ping","params":{"pad":")" + big + "\"}}"),
              R"({"id":2,"jsonrpc":"2.0","result":{}})");
    // Numbers beyond any integer type reach the tool saturated; one beyond a double is not JSON.
    EXPECT_EQ(server.handle(call(R"({"name":"usb_map","arguments":{"limit":1e300}})")),
              toolText("7", "rows 50 at a/b", false));
    // The number lies below the smallest 64-bit integer, about -9.2e18, so it must end at the
    // lowest allowed limit, 1, and not wrap around to a positive value.
    EXPECT_EQ(server.handle(call(R"({"name":"usb_map","arguments":{"limit":-99999999999999999999}})")),
              toolText("7", "rows 1 at a/b", false));
    // The line fails as JSON before the tool is looked up, yet the id in front of the number is
    // still found.
    EXPECT_EQ(server.handle(call(R"({"name":"usb_map","arguments":{"limit":1e400}})")),
              error("7", -32700, "parse error"));
}

// The client matches a reply to its request by the id: it comes back exactly as sent, whatever its size.
TEST(MCPServer, IdsComeBackExactlyAsSent) {
    const auto server = makeServer();
    // The first two values lie one past the unsigned and one below the signed 64-bit range. Read
    // as doubles and written again they would lose digits, and 1e3 would change its spelling, so
    // the reply has to carry the text of the id as it came.
    for (std::string id : {"18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
                           "1.5", "1e3", "-0.0", "18446744073709551615", "-9223372036854775808", "7"}) {
        EXPECT_EQ(server.handle(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"),
                  R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})")
            << id;
        // Error replies have to keep the id's text as well, not only results.
        EXPECT_EQ(server.handle(R"({"id":)" + id + R"(,"method":"nope"})"),
                  error(id, -32601, "method not found"))
            << id;
    }
    // The last of two ids is the one the reader keeps, and the one that comes back.
    EXPECT_EQ(server.handle(R"({"id":1e30,"params":{"id":2.5},"id":3,"method":"ping"})"),
              R"({"id":3,"jsonrpc":"2.0","result":{}})");
    // The id inside params belongs to the arguments and must not be taken for that of the request.
    EXPECT_EQ(server.handle(R"({"id":"a","params":{"id":2.5},"id":1e30,"method":"ping"})"),
              R"({"id":1e30,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(server.handle(R"({"i\u0064":1e30,"params":[1.5],"method":"ping"})"),
              R"({"id":1e30,"jsonrpc":"2.0","result":{}})");
    // An id of 10 MB is answered like any other; a number beyond what a double holds is no JSON the reader
    // takes, and is refused at once.
    const std::string huge = json(std::string(10u << 20, 'i')).dump();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 10 MB each.
    EXPECT_TRUE(server.handle(R"({"id":)" + huge + R"(,"method":"ping"})") ==
                R"({"id":)" + huge + R"(,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(server.handle(R"({"id":)" + std::string(10u << 20, '9') + R"(,"method":"ping"})"),
              error("null", -32700, "parse error"));
}

TEST(MCPServer, IntArgumentReadsTruncatesAndClamps) {
    constexpr auto maxInt = std::numeric_limits<std::int64_t>::max();
    // The fallback stands in for a missing value, one that is no number or boolean, and NaN. It
    // goes through the same limits as a given value, so a fallback of 100 with a highest of 50
    // gives 50. Fractions are cut towards zero, 7.9 to 7 and -7.9 to -7, and an infinity ends at
    // the limit on its side.
    struct Case {
        json arguments;
        std::int64_t fallback, lowest, highest, expected;
    } cases[] = {
        {json::object(), 10, 1, 50, 10},
        {{{"n", "5"}}, 10, 1, 50, 10},
        {{{"n", nullptr}}, 10, 1, 50, 10},
        {{{"n", 7.9}}, 10, 1, 50, 7},
        {{{"n", -7.9}}, 0, -50, 50, -7},
        {{{"n", true}}, 10, -5, 50, 1},
        {{{"n", false}}, 10, -5, 50, 0},
        {{{"n", 0}}, 10, 1, 50, 1},
        {{{"n", 99}}, 10, 1, 50, 50},
        {{{"n", 20}}, 10, 30, 25, 25},  // raised first, then lowered
        {json::object(), 100, 1, 50, 50},
        {{{"n", 1e300}}, 10, 1, maxInt, maxInt},
        {{{"n", -1e300}}, 10, 1, 50, 1},
        {{{"n", std::numeric_limits<double>::infinity()}}, 10, 1, 50, 50},
        {{{"n", std::numeric_limits<double>::quiet_NaN()}}, 10, 1, 50, 10},
        {{{"n", 18446744073709551615u}}, 10, 1, maxInt, maxInt},
        {json::array({1, 2}), 10, 1, 50, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MCPServer::intArgument(c.arguments, "n", c.fallback, c.lowest, c.highest), c.expected)
            << c.arguments << " " << c.lowest << ".." << c.highest;
    }
}

TEST(MCPServer, ServeAnswersEachRequestLine) {
    const auto server = makeServer();
    TestPipe in, out;
    // Blank lines get no reply from serve, although handle answers an empty line with a parse
    // error. The last request has no newline and is answered all the same when the input ends. All
    // of it fits into the pipe, so it can be sent before anyone reads.
    in.send(
        "{\"id\":1,\"method\":\"ping\"}\n\n   \t \n{\"method\":\"notifications/initialized\"}\n"
        "not json\r\n{\"id\":2,\"method\":\"ping\"}");
    in.closeWrite();
    server.serve(in.read(), out.write());
    // The drain below returns only once this end is closed.
    out.closeWrite();
    const std::string replies[] = {R"({"id":1,"jsonrpc":"2.0","result":{}})",
                                   error("null", -32700, "parse error"),
                                   R"({"id":2,"jsonrpc":"2.0","result":{}})"};
    // The ping, the line that is not JSON and the last ping each give one reply, in the order of
    // the input.
    EXPECT_EQ(out.drain(), replies[0] + "\n" + replies[1] + "\n" + replies[2] + "\n");
}

TEST(MCPServer, ServeAnswersBeforeTheNextRequestArrives) {
    const auto server = makeServer();
    TestPipe in, out;
    // Serving needs its own thread here, since the test holds back each request until the reply to
    // the one before has come.
    std::thread serving([&] { server.serve(in.read(), out.write()); });
    for (int id = 1; id <= 3; ++id) {
        in.send(R"({"method":"ping","id":)" + std::to_string(id) + "}\n");
        // The input is still open at this point, so a server that waited for more bytes, or kept
        // its reply in a buffer, would run into the timeout.
        EXPECT_EQ(out.line(), R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})");
    }
    // The end of input is what makes serve return; without it the join would never finish.
    in.closeWrite();
    serving.join();
    out.closeWrite();
    EXPECT_EQ(out.drain(), "");
}

TEST(MCPServer, ServeGoesOnAfterAHugeLine) {
    const auto server = makeServer();
    TestPipe in, out;
    std::thread writer([&] {
        // The line is far larger than a pipe holds, so this send can finish only while serve reads
        // on the other thread.
        in.send(std::string(50u << 20, '{') + "\n" + R"({"id":9,"method":"ping"})" + "\n");
        in.closeWrite();
    });
    server.serve(in.read(), out.write());
    writer.join();
    out.closeWrite();
    // The huge line gives exactly one error, and the rest of the input is not lost with it. Both
    // replies are short enough to wait in the pipe until serve is done.
    EXPECT_EQ(out.drain(),
              error("null", -32700, "parse error") + "\n" + R"({"id":9,"jsonrpc":"2.0","result":{}})" + "\n");
}

TEST(MCPServer, ToolsThatMisbehaveStillGetWellFormedReplies) {
    std::vector<MCPServer::Tool> tools = {
        {"throws_int", "throws something that is no exception", json::object(),
         [](const json&) -> std::string { throw 42; }},
        {"bad_error", "an error text that is not UTF-8", json::object(),
         [](const json&) -> std::string { throw std::runtime_error("caf\xe9"); }},
        {"no_properties", "properties left as an empty initializer", {}, [](const json&) { return "ok"; }},
        {"array_properties", "properties that are no object", json::array({1}),
         [](const json&) { return "ok"; }},
    };
    const MCPServer server("stagewarden", "1.2.3", std::move(tools));
    // An int carries no message to pass on, so the reply uses a fixed text.
    EXPECT_EQ(server.handle(call(R"({"name":"throws_int"})")), toolText("7", "Error: unknown failure", true));
    // The single byte \xe9 is not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(server.handle(call(R"({"name":"bad_error"})")), toolText("7", "Error: caf\xEF\xBF\xBD", true));
    const auto list = server.handle(R"({"id":1,"method":"tools/list"})");
    ASSERT_TRUE(list);
    const json parsed = json::parse(*list);
    // Properties left empty are null in the JSON library, and another tool gives an array. In the
    // list both must appear as an empty object, since a schema allows nothing else there.
    for (const auto& tool : parsed.at("result").at("tools"))
        EXPECT_EQ(tool.at("inputSchema").at("properties"), json::object()) << tool.at("name");
}

TEST(MCPServer, ServeWaitsOnNonBlockingDescriptors) {
    std::vector<MCPServer::Tool> tools = {
        {"big", "a reply larger than a pipe holds", json::object(),
         [](const json&) { return std::string(300000, 'x'); }},
    };
    const MCPServer server("stagewarden", "1.2.3", std::move(tools));
    TestPipe in, out;
    // The flag belongs to one end of a pipe only. The test's own ends keep blocking, so send and
    // line work as in the other tests.
    for (int fd : {in.read(), out.write()})
        ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    // Zero means that the thread has not stored its number yet. It is atomic because the serving
    // thread writes it while the test reads it.
    std::atomic<pid_t> servingThread = 0;
    std::thread serving([&] {
        // This is the kernel's number for the thread, the one that /proc/self/task lists, which a
        // std::thread id is not.
        servingThread = static_cast<pid_t>(::syscall(SYS_gettid));
        server.serve(in.read(), out.write());
    });
    // Nothing to read yet: the server waits instead of taking it as the end of input.
    ASSERT_TRUE(test::waitUntil([&] { return servingThread != 0 && asleep(servingThread); }));
    in.send(R"({"id":1,"method":"ping"})"
            "\n");
    EXPECT_EQ(out.line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // A reply larger than the pipe: the server waits until the reader makes room.
    in.send(call(R"({"name":"big"})") + "\n");
    ASSERT_TRUE(test::waitUntil([&] { return asleep(servingThread); }));
    // Reading the line makes room bit by bit, so the server has to continue a reply that was only
    // partly written, without losing or repeating bytes.
    auto big = out.line();
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, toolText("7", std::string(300000, 'x'), false));
    in.closeWrite();
    serving.join();
}

// Half of a surrogate pair escaped alone is no character; the request is answered with U+FFFD in its
// place, under its own id. Whole pairs and escaped backslashes stay as they are.
TEST(MCPServer, LoneSurrogatesAreReplacedAndTheRequestAnswered) {
    const auto server = makeServer();
    struct Case {
        std::string arguments, echoed;
    } cases[] = {
        {R"({"a":"\ud800"})", "{\"a\":\"\xEF\xBF\xBD\"}"},
        {R"({"a":"x\udc00y"})", "{\"a\":\"x\xEF\xBF\xBDy\"}"},
        {R"({"a":"\ud800\ud800"})", "{\"a\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
        {R"({"\uDBFF":"\ud83d\ude00"})", "{\"\xEF\xBF\xBD\":\"\xF0\x9F\x98\x80\"}"},
        {R"({"a":"\\ud800"})", R"({"a":"\\ud800"})"},
        {R"({"a":"\ud800\n"})", "{\"a\":\"\xEF\xBF\xBD\\n\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server.handle(call(R"({"name":"echo","arguments":)" + c.arguments + "}")),
                  toolText("7", c.echoed, false))
            << c.arguments;
    // An id cannot come back as sent when it holds half a pair, so it gets the replacement too and
    // the reply stays valid UTF-8.
    EXPECT_EQ(server.handle(R"({"id":"\ud800","method":"ping"})"),
              "{\"id\":\"\xEF\xBF\xBD\",\"jsonrpc\":\"2.0\",\"result\":{}}");
}

// An argument of another type than its property declares is the protocol's invalid-params error; the
// tool never runs with it.
TEST(MCPServer, ArgumentsOfTheWrongTypeAreInvalidParams) {
    // A property may name one type, a list of types of which any will do, or none, as "free" does,
    // which takes every value.
    std::vector<MCPServer::Tool> tools = {
        {"typed",
         "arguments of every kind",
         {{"name", {{"type", "string"}}},
          {"limit", {{"type", "integer"}}},
          {"hours", {{"type", "number"}}},
          {"all", {{"type", "boolean"}}},
          {"tags", {{"type", "array"}}},
          {"maybe", {{"type", json::array({"string", "null"})}}},
          {"free", json::object()}},
         [](const json&) { return "ran"; }},
    };
    const MCPServer server("stagewarden", "1.2.3", std::move(tools));
    // The backslashes are part of the expected text, because error pastes the message in without
    // escaping it.
    const auto invalid = [](const std::string& argument, const std::string& type) {
        return error("7", -32602,
                     "invalid params: argument \\\"" + argument + "\\\" must be of type " + type);
    };
    const auto ran = toolText("7", "ran", false);
    // Whether a number is an integer goes by its value: 3.0 passes and 2.5 does not. A boolean is
    // refused for an integer, although intArgument alone would read true as 1. Arguments may be
    // left out, and one that no property declares does not stop the call.
    struct Case {
        std::string arguments;
        std::string reply;
    } cases[] = {
        {R"({"name":"x","limit":3,"hours":1.5,"all":true,"tags":[],"maybe":null,"free":{}})", ran},
        {R"({"limit":3.0,"hours":2,"maybe":"y"})", ran},
        {R"({"unknown":5})", ran},
        {R"({"name":5})", invalid("name", "string")},
        {R"({"limit":"3"})", invalid("limit", "integer")},
        {R"({"limit":2.5})", invalid("limit", "integer")},
        {R"({"limit":true})", invalid("limit", "integer")},
        {R"({"hours":"1"})", invalid("hours", "number")},
        {R"({"all":1})", invalid("all", "boolean")},
        {R"({"tags":"a,b"})", invalid("tags", "array")},
        {R"({"maybe":4})", invalid("maybe", "string or null")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server.handle(call(R"({"name":"typed","arguments":)" + c.arguments + "}")), c.reply)
            << c.arguments;
}

// A client that goes away while its answer is written ends the serving, not the process: the server
// says why on standard error and returns, and no broken-pipe signal is left to strike later.
TEST(MCPServer, ServeStopsQuietlyWhenTheClientClosesItsEnd) {
    const auto server = makeServer();
    TestPipe in, out;
    // Closed before serving starts, so the very first reply already meets the broken pipe.
    out.closeRead();
    // With two requests waiting, the message appearing once shows that serving ended at the first
    // failed write.
    in.send(R"({"id":1,"method":"ping"})"
            "\n"
            R"({"id":2,"method":"ping"})"
            "\n");
    in.closeWrite();
    testing::internal::CaptureStderr();
    server.serve(in.read(), out.write());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "stagewarden: the client closed its end; no more replies\n");
    sigset_t pending, blocked;
    // A write to a pipe without a reader raises SIGPIPE, which by default ends the process. If it
    // were merely held back, it would still be pending here and strike as soon as it was
    // unblocked.
    sigpending(&pending);
    // With no new set given, the call changes nothing and only reports the mask. The test called
    // serve on this same thread, so a signal left blocked by it would show.
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_FALSE(sigismember(&blocked, SIGPIPE));
}
