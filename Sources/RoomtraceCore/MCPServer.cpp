#include "MCPServer.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

namespace roomtrace {

using nlohmann::json;

namespace {

constexpr std::string_view defaultProtocolVersion = "2025-06-18";
// The protocol versions whose rules this server follows; a client asking for another gets the default
// and decides for itself whether it can go on. 2025-03-26 is not among them: it requires batches.
constexpr std::array<std::string_view, 2> spokenProtocolVersions = {"2024-11-05", "2025-06-18"};
// What a tool that fails with something other than a standard exception is reported as.
constexpr std::string_view unknownToolFailure = "unknown failure";
constexpr std::string_view serverInstructions =
    "Stagewarden (was Roomtrace): read-only view of the studio Mac. USB map with rated vs actual speed, slow "
    "links, status cards, and what happened (CS12 resets, MIDI port changes, audio overloads, Logic "
    "launches). Nothing here changes the studio.";
constexpr std::string_view toolErrorPrefix = "Error: ";
// What is written when a reply cannot be written at all. Text that is not UTF-8 never gets here: its bad
// bytes are replaced, so the reply still carries its id.
constexpr std::string_view unwritableReply = "{}";

struct RpcError {
    int code;
    std::string message;
};
const RpcError parseError{-32700, "parse error"};
const RpcError invalidRequest{-32600, "invalid request"};
const RpcError methodNotFound{-32601, "method not found"};
const RpcError unknownTool{-32602, "unknown tool"};
constexpr int invalidParamsCode = -32602;

using Outcome = std::variant<json, RpcError>;

// Text that cannot start a JSON object needs no parsing at all: this keeps a huge array or string from
// being built only to be refused. The parser itself skips a leading byte-order mark, and so does this.
bool mayHoldObject(std::string_view text) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    const auto first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '{';
}

// Counts brackets outside strings. Exact for valid JSON; for anything else the parser refuses the text
// anyway.
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MCPServer::maxNesting) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

int hexValue(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// JSON text may escape half of a UTF-16 surrogate pair ("\ud800") that the reader refuses, since no
// character can hold it. Such an escape becomes U+FFFD, as a bad byte does in a tool's text, so the
// request is answered. Absent when there is none, which is nearly always.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\') continue;
        if (i + 1 >= text.size() || text[i + 1] != 'u') {
            ++i;  // a one-letter escape
            continue;
        }
        const int unit = hexValue(text, i + 2);
        if (unit < 0xD800 || unit > 0xDFFF) {
            i += 1;
            continue;
        }
        const bool high = unit < 0xDC00;
        const bool paired = high && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                            hexValue(text, i + 8) >= 0xDC00 && hexValue(text, i + 8) <= 0xDFFF;
        if (paired) {
            i += 11;
            continue;
        }
        if (!out) out.emplace();
        out->append(text.substr(copied, i - copied)).append("\\ufffd");
        i += 5;
        copied = i + 1;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

std::optional<json> parseObject(std::string_view line) {
    if (!mayHoldObject(line) || nestsTooDeep(line)) return std::nullopt;
    json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// The member under `key` when it has the wanted type, else null.
const json* member(const json& object, const char* key, json::value_t type) {
    const auto it = object.find(key);
    return it != object.end() && it->type() == type ? &*it : nullptr;
}

std::string serialise(const json& reply) {
    try {
        return reply.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception&) {
        return std::string(unwritableReply);
    }
}

// Finds the message's top-level "id" as it was sent, without building the message: also in a line the
// reader refuses (nested too deep, broken after the id), so that the client gets its error under the id
// it waits for. `text` is the id's text when it is a number the JSON reader holds only as a double: one
// beyond the 64-bit integers, or one written with a fraction or an exponent. The double would come back
// as another number (1.8446744073709552e+19), which the client no longer matches to its request.
class SentIdText : public nlohmann::json_sax<json> {
  public:
    struct Found {
        json value;
        std::optional<std::string> text;
    };
    // An id that is a text, a number or null, as far as the line could be read.
    static std::optional<Found> in(std::string_view line) {
        SentIdText finder;
        json::sax_parse(line, &finder, json::input_format_t::json, /*strict=*/false);
        return finder.found_;
    }
    static std::optional<std::string> of(std::string_view line) {
        auto found = in(line);
        return found ? found->text : std::nullopt;
    }

    bool null() override { return value(nullptr); }
    bool boolean(bool) override { return value(std::nullopt); }
    bool number_integer(number_integer_t number) override { return value(number); }
    bool number_unsigned(number_unsigned_t number) override { return value(number); }
    bool number_float(number_float_t number, const string_t& text) override {
        const bool isId = depth_ == 1 && idNext_;
        value(number);
        if (isId) found_->text = text;
        return true;
    }
    bool string(string_t& text) override { return value(text); }
    bool binary(binary_t&) override { return value(std::nullopt); }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        idNext_ = depth_ == 1 && name == "id";
        return true;
    }
    // What was read before the error stands.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // A later "id" member replaces an earlier one, as it does for the reader; one of another kind (an
    // object, an array, a Boolean) is no id a client matches.
    bool value(std::optional<json> id) {
        if (depth_ == 1 && idNext_)
            found_ = id ? std::optional<Found>(Found{std::move(*id), {}}) : std::nullopt;
        idNext_ = false;
        return true;
    }
    bool open() {
        value(std::nullopt);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    bool idNext_ = false;
    std::optional<Found> found_;
};

// A reply carries the request's id as it was sent. An id the reader holds exactly is written by the
// writer; any other goes in as the text the client sent, which the reader has already checked is a
// JSON number. The reply's only top-level null is its id: error and result objects hold no "id" member
// before it in the writer's key order.
std::string withId(const json& id, std::string_view line, json reply) {
    std::optional<std::string> sent;
    if (id.is_number_float()) sent = SentIdText::of(line);
    reply["id"] = sent ? json(nullptr) : id;
    std::string text = serialise(reply);
    constexpr std::string_view placeholder = "\"id\":null";
    if (const auto at = text.find(placeholder); sent && at != std::string::npos)
        text.replace(at + placeholder.size() - 4, 4, *sent);
    return text;
}

std::string errorReply(const json& id, std::string_view line, const RpcError& error) {
    return withId(id, line,
                  {{"jsonrpc", "2.0"}, {"error", {{"code", error.code}, {"message", error.message}}}});
}

json initializeResult(const MCPServer& server, const json& message) {
    const json* params = member(message, "params", json::value_t::object);
    const json* requested = params ? member(*params, "protocolVersion", json::value_t::string) : nullptr;
    const bool spoken =
        requested && std::find(spokenProtocolVersions.begin(), spokenProtocolVersions.end(),
                               requested->get_ref<const std::string&>()) != spokenProtocolVersions.end();
    return {{"protocolVersion", spoken ? *requested : json(defaultProtocolVersion)},
            {"capabilities", {{"tools", json::object()}}},
            {"serverInfo", {{"name", server.name()}, {"version", server.version()}}},
            {"instructions", serverInstructions}};
}

json toolListResult(const MCPServer& server) {
    json list = json::array();
    for (const auto& tool : server.tools()) {
        list.push_back(
            {{"name", tool.name},
             {"description", tool.description},
             {"inputSchema",
              {{"type", "object"},
               // A schema's properties must be an object; anything else would make clients refuse the list.
               {"properties", tool.properties.is_object() ? tool.properties : json::object()},
               {"additionalProperties", false}}},
             {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}});
    }
    return {{"tools", std::move(list)}};
}

json textResult(std::string text, bool isError) {
    return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", isError}};
}

// Whether a value is of a JSON Schema type. A type this server does not know is not checked.
bool hasType(const json& value, const json& type) {
    if (!type.is_string()) return true;
    const auto& name = type.get_ref<const std::string&>();
    if (name == "string") return value.is_string();
    if (name == "integer")
        return value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                             std::trunc(value.get<double>()) == value.get<double>());
    if (name == "number") return value.is_number();
    if (name == "boolean") return value.is_boolean();
    if (name == "object") return value.is_object();
    if (name == "array") return value.is_array();
    if (name == "null") return value.is_null();
    return true;
}

// The first argument whose value is not of the type its property declares ("type" as one name or a
// list of names), told as the invalid-params error; a tool then never sees a number where it reads a text.
std::optional<RpcError> wrongArgument(const json& properties, const json& arguments) {
    if (!properties.is_object()) return std::nullopt;
    for (const auto& [key, value] : arguments.items()) {
        const auto property = properties.find(key);
        if (property == properties.end() || !property->is_object()) continue;
        const auto type = property->find("type");
        if (type == property->end()) continue;
        const json types = type->is_array() ? *type : json::array({*type});
        if (std::any_of(types.begin(), types.end(), [&argument = value](const json& t) { return hasType(argument, t); }))
            continue;
        std::string names;
        for (const auto& t : types) {
            if (!t.is_string()) continue;
            names += (names.empty() ? "" : " or ") + t.get<std::string>();
        }
        return RpcError{invalidParamsCode,
                        "invalid params: argument " +
                            json(key).dump(-1, ' ', false, json::error_handler_t::replace) +
                            " must be of type " + names};
    }
    return std::nullopt;
}

Outcome toolCallResult(const MCPServer& server, const json& message) {
    const json none = json::object();
    const json* params = member(message, "params", json::value_t::object);
    if (!params) params = &none;
    const json* name = member(*params, "name", json::value_t::string);
    if (!name) return unknownTool;
    const auto& tools = server.tools();
    const auto& wanted = name->get_ref<const std::string&>();
    const auto tool =
        std::find_if(tools.begin(), tools.end(), [&](const auto& t) { return t.name == wanted; });
    if (tool == tools.end()) return unknownTool;
    const json* arguments = member(*params, "arguments", json::value_t::object);
    if (auto wrong = wrongArgument(tool->properties, arguments ? *arguments : none)) return *wrong;
    // A failing tool is still a well-formed answer: the assistant reads the error as the tool's output.
    try {
        return textResult(tool->run(arguments ? *arguments : none), false);
    } catch (const std::exception& error) {
        return textResult(std::string(toolErrorPrefix) + error.what(), true);
    } catch (...) {
        // Whatever else a tool throws carries no text; the call still fails as a tool error, never the
        // server.
        return textResult(std::string(toolErrorPrefix) + std::string(unknownToolFailure), true);
    }
}

Outcome methodResult(const MCPServer& server, const std::string& method, const json& message) {
    if (method == "initialize") return initializeResult(server, message);
    if (method == "ping") return json::object();
    if (method == "tools/list") return toolListResult(server);
    if (method == "tools/call") return toolCallResult(server, message);
    return methodNotFound;
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos; }

// Waits until the descriptor is ready for `events`; false when it never will be.
bool waitFor(int fd, short events) {
    pollfd ready{fd, events, 0};
    for (;;) {
        const int got = ::poll(&ready, 1, -1);
        if (got < 0 && errno == EINTR) continue;
        return got > 0;
    }
}

// A descriptor may be non-blocking (the client's choice, shared with us): "try again" is a wait, not an end.
// 0 once everything is written, else the error that stopped it.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT)) return EIO;
            continue;
        }
        if (written < 0) return errno;
        if (written == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the whole process before the
// server could say why it stops. While it serves, the server's thread holds the signal back and reads
// the failed write's error instead; the signal that write raised is taken off the thread before the
// thread lets the signal through again.
class BrokenPipeHeld {
  public:
    BrokenPipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    }
    ~BrokenPipeHeld() {
        sigset_t pending;
        if (!sigismember(&before_, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec now{};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    BrokenPipeHeld(const BrokenPipeHeld&) = delete;
    BrokenPipeHeld& operator=(const BrokenPipeHeld&) = delete;

  private:
    sigset_t pipe_{}, before_{};
};

// Reads what is there, waiting for it when the descriptor is non-blocking; 0 at the end of input. A read
// error also ends the input: nothing more can arrive.
std::size_t readSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLIN)) return 0;
            continue;
        }
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

}  // namespace

MCPServer::MCPServer(std::string name, std::string version, std::vector<Tool> tools)
    : tools_(std::move(tools)), name_(std::move(name)), version_(std::move(version)) {}

std::optional<std::string> MCPServer::handle(std::string_view line) const {
    if (mayHoldObject(line)) {
        if (auto repaired = withLoneSurrogatesReplaced(line)) return handle(*repaired);
    }
    const auto message = parseObject(line);
    if (!message) {
        // A line that cannot be read whole may still show the id its client waits for.
        const auto sent = mayHoldObject(line) ? SentIdText::in(line) : std::nullopt;
        return errorReply(sent ? sent->value : json(nullptr), line, parseError);
    }
    const auto id = message->find("id");
    const bool hasId = id != message->end();
    const json* method = member(*message, "method", json::value_t::string);
    if (!method) {
        if (hasId) return errorReply(*id, line, invalidRequest);
        return std::nullopt;
    }
    // A notification is never answered, not even when its method is unknown.
    if (!hasId) return std::nullopt;
    const Outcome outcome = methodResult(*this, method->get_ref<const std::string&>(), *message);
    if (const auto* error = std::get_if<RpcError>(&outcome)) return errorReply(*id, line, *error);
    return withId(*id, line, {{"jsonrpc", "2.0"}, {"result", std::get<json>(outcome)}});
}

void MCPServer::serve(int input, int output) const {
    const BrokenPipeHeld held;
    const auto answer = [&](std::string_view line) {
        if (isBlank(line)) return true;
        auto reply = handle(line);
        if (!reply) return true;
        reply->push_back('\n');
        const int error = writeAll(output, *reply);
        if (error == 0) return true;
        // Standard error is the log of a server on standard input and output.
        const std::string why = error == EPIPE
                                    ? "the client closed its end; no more replies"
                                    : std::string("a reply could not be written: ") + std::strerror(error);
        writeAll(STDERR_FILENO, name_ + ": " + why + "\n");
        return false;
    };
    std::array<char, 64 * 1024> chunk{};
    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` already known to hold no newline
    while (const auto got = readSome(input, chunk.data(), chunk.size())) {
        pending.append(chunk.data(), got);
        std::size_t start = 0;
        for (auto end = pending.find('\n', scanned); end != std::string::npos;
             end = pending.find('\n', start)) {
            if (!answer(std::string_view(pending).substr(start, end - start))) return;
            start = end + 1;
        }
        pending.erase(0, start);
        scanned = pending.size();
    }
    if (!pending.empty()) answer(pending);
}

std::int64_t MCPServer::intArgument(const json& arguments, std::string_view key, std::int64_t fallback,
                                    std::int64_t lowest, std::int64_t highest) {
    using Limits = std::numeric_limits<std::int64_t>;
    std::int64_t value = fallback;
    const auto it = arguments.find(key);  // end() for anything but an object
    if (it != arguments.end()) {
        if (it->is_boolean()) {
            value = it->get<bool>() ? 1 : 0;
        } else if (it->is_number_integer() && !it->is_number_unsigned()) {
            value = it->get<std::int64_t>();
        } else if (it->is_number_unsigned()) {
            value =
                static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), Limits::max()));
        } else if (it->is_number_float() && !std::isnan(it->get<double>())) {
            // 2^63 is exact as a double; anything at or beyond either end saturates.
            constexpr double bound = 9223372036854775808.0;
            const double number = std::trunc(it->get<double>());
            value = number >= bound   ? Limits::max()
                    : number < -bound ? Limits::min()
                                      : static_cast<std::int64_t>(number);
        }
    }
    return std::min(std::max(value, lowest), highest);
}

}  // namespace roomtrace
