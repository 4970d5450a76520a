/*
 * Turns sway's event stream into two callbacks. connect() opens the socket, sends one subscription
 * and has the event loop call readable() when bytes arrive. readable() collects them in pending_,
 * which carries an incomplete message over to the next wake-up, and passes complete ones to
 * movesFocusAway(). A closed connection or a malformed header ends the watch for good.
 */
#include "SwayFocus.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace roomtrace {

namespace {

constexpr std::string_view magic = "i3-ipc";
// Two 4-byte integers follow the magic, the payload length and then the type: 6 + 8 = 14 bytes.
constexpr std::size_t headerSize = magic.size() + 8;
constexpr std::uint32_t subscribe = 2;
constexpr std::uint32_t eventBit = 0x80000000u;
constexpr std::uint32_t workspaceEvent = eventBit | 0, windowEvent = eventBit | 3;
// sway's own messages are small; a length beyond this is not its protocol.
constexpr std::uint32_t largestMessage = 16u << 20;
// What one wake-up reads at most, so that a flood of events cannot hold the loop.
constexpr std::size_t readPerWake = 256u << 10;

std::string message(std::uint32_t type, std::string_view payload) {
    std::string out(magic);
    const auto length = std::uint32_t(payload.size());
    // Both integers travel in the machine's own byte order, and readable() copies them back the
    // same way.
    out.append(reinterpret_cast<const char*>(&length), 4);
    out.append(reinterpret_cast<const char*>(&type), 4);
    out.append(payload);
    return out;
}

}  // namespace

std::optional<std::string> SwayFocusWatch::sessionSocket() {
    const char* path = std::getenv("SWAYSOCK");
    if (!path || !*path) return std::nullopt;
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktops || !*desktops) return std::string(path);
    std::string_view rest(desktops);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view name = rest.substr(0, colon);
        // The variable is a colon-separated list and each name is compared whole, ignoring case:
        // "foo:Sway" matches, "swayfx" does not.
        if (name.size() == 4 && strncasecmp(name.data(), "sway", 4) == 0) return std::string(path);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return std::nullopt;
}

bool SwayFocusWatch::movesFocusAway(std::uint32_t type, std::string_view payload, pid_t ownPid) {
    // The reply to the subscription has no event bit, so it ends here too.
    if (type != windowEvent && type != workspaceEvent) return false;
    // With exceptions turned off, bad JSON yields a discarded value, which fails the object check.
    const auto event = nlohmann::json::parse(payload, nullptr, false);
    if (!event.is_object()) return false;
    const auto change = event.find("change");
    if (change == event.end() || !change->is_string()) return false;
    if (type == workspaceEvent) return *change == "focus" || *change == "init";
    if (*change != "focus") return false;
    // A window of this process (one the panel opened) keeps it.
    const auto container = event.find("container");
    if (container == event.end() || !container->is_object()) return true;
    const auto pid = container->find("pid");
    // A window without an integer pid counts as someone else's, so the focus is taken to have
    // left.
    return !(pid != container->end() && pid->is_number_integer() && pid->get<long long>() == ownPid);
}

std::unique_ptr<SwayFocusWatch> SwayFocusWatch::connect(EventLoop& loop, const std::string& path,
                                                        std::function<void()> away,
                                                        std::function<void()> lost) {
    sockaddr_un address{};
    // A path of exactly the array's size is refused as well, which keeps a zero byte after the
    // copied path.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return nullptr;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return nullptr;
    // A local stream socket connects at once or not at all: a full backlog is a failure, not a wait.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return nullptr;
    const std::string request = message(subscribe, R"(["window","workspace"])");
    // A partly sent request counts as failure, and MSG_NOSIGNAL makes a closed peer an error
    // instead of a SIGPIPE.
    if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return nullptr;
    std::unique_ptr<SwayFocusWatch> watch(
        new SwayFocusWatch(std::move(socket), std::move(away), std::move(lost)));
    watch->watch_ = loop.watchReadable(watch->socket_.get(), [raw = watch.get()] { raw->readable(); });
    return watch;
}

SwayFocusWatch::SwayFocusWatch(UniqueFd socket, std::function<void()> away, std::function<void()> lost)
    : socket_(std::move(socket)), away_(std::move(away)), lost_(std::move(lost)) {}

// Members are destroyed in reverse order of declaration, so watch_ goes before the callbacks and
// the socket.
SwayFocusWatch::~SwayFocusWatch() = default;

void SwayFocusWatch::readable() {
    if (!watch_) return;
    bool closed = false;
    char buffer[16384];
    for (std::size_t taken = 0; taken < readPerWake;) {
        const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            pending_.append(buffer, std::size_t(n));
            taken += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the stream, while EAGAIN only means nothing is left for now. Messages
        // received before a close are still parsed below.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    bool away = false;
    std::size_t at = 0;
    // With a 20-byte payload and 40 bytes pending, `at` moves to 34; the last 6 bytes are less
    // than a header and wait.
    while (pending_.size() - at >= headerSize) {
        if (std::string_view(pending_).substr(at, magic.size()) != magic) {
            closed = true;
            break;
        }
        std::uint32_t length = 0, type = 0;
        std::memcpy(&length, pending_.data() + at + magic.size(), 4);
        std::memcpy(&type, pending_.data() + at + magic.size() + 4, 4);
        if (length > largestMessage) {
            closed = true;
            break;
        }
        // The header stays in pending_ too, so the next wake-up parses this message from its
        // start.
        if (pending_.size() - at - headerSize < length) break;
        // Once one event has moved the focus away the rest are skipped unparsed, so a burst gives
        // a single away_ call.
        away = away ||
               movesFocusAway(type, std::string_view(pending_).substr(at + headerSize, length), ::getpid());
        at += headerSize + length;
    }
    pending_.erase(0, at);
    if (closed) {
        // Nothing more can come: stop watching a socket that would stay readable.
        watch_.reset();
        socket_.reset();
        pending_.clear();
    }
    // Either call may end this watch: nothing of it is touched after them.
    auto lost = closed ? lost_ : std::function<void()>();
    // `lost` is a local copy, so it can still be called if away_ destroyed this object.
    if (away && away_) away_();
    if (lost) lost();
}

}  // namespace roomtrace
