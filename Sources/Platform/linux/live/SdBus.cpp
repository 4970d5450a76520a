#include "Platform/linux/live/SdBus.hpp"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace roomtrace::sdbus {

namespace {

std::uint64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// How soon output the socket would not take is offered again.
constexpr std::uint64_t writeRetryMs = 5;

}  // namespace

std::string Error::text(int status) const {
    if (sd_bus_error_is_set(&error)) return error.message ? error.message : error.name;
    return std::strerror(status < 0 ? -status : status);
}

namespace {

// Buses that took a connection and did not complete the greeting in time, by address, and when that was
// last seen: for a while every later connection to one gives up at once, so that a silent bus costs its
// callers one wait rather than one each. A bus that answers again is forgotten here.
constexpr std::uint64_t silentForUs = 30'000'000;
std::mutex silentMutex;
std::map<std::string, std::uint64_t> silentSince;

bool stillSilent(const std::string& address) {
    const std::lock_guard lock(silentMutex);
    const auto found = silentSince.find(address);
    return found != silentSince.end() && monotonicUs() - found->second < silentForUs;
}

void heard(const std::string& address, bool silent) {
    const std::lock_guard lock(silentMutex);
    if (silent)
        silentSince[address] = monotonicUs();
    else
        silentSince.erase(address);
}

// A connection past its greeting, or why there is none: `silent` when the bus took the connection and did
// not complete the greeting by the deadline.
Bus connect(const std::string& address, Which fallback, std::uint64_t callTimeoutUs, bool& silent) {
    silent = false;
    sd_bus* raw = nullptr;
    int r;
    if (address.empty()) {
        r = fallback == Which::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
    } else {
        r = sd_bus_new(&raw);
        if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
        if (r >= 0) r = sd_bus_start(raw);
    }
    Bus bus(raw);
    if (r < 0) return nullptr;
    const char* resolved = nullptr;
    const std::string where = sd_bus_get_address(raw, &resolved) >= 0 && resolved ? resolved : address;
    if (stillSilent(where)) {
        silent = true;
        return nullptr;
    }
    sd_bus_set_method_call_timeout(raw, callTimeoutUs);
    // Left to itself, sd-bus would wait a minute and a half for a peer that takes the connection and
    // never completes the greeting.
    const std::uint64_t deadline = monotonicUs() + callTimeoutUs;
    while ((r = sd_bus_is_ready(raw)) == 0) {
        r = sd_bus_process(raw, nullptr);
        if (r < 0) return nullptr;
        if (r > 0) continue;
        std::uint64_t now = monotonicUs();
        if (now >= deadline) {
            silent = true;
            heard(where, true);
            return nullptr;
        }
        // A signal caught meanwhile (the program's own quit signals) cuts the wait short, not the greeting.
        if (const int waited = sd_bus_wait(raw, deadline - now); waited < 0 && waited != -EINTR)
            return nullptr;
    }
    if (r < 0) return nullptr;
    heard(where, false);
    return bus;
}

}  // namespace

Bus open(const std::string& address, Which fallback, std::uint64_t callTimeoutUs) {
    bool silent = false;
    return connect(address, fallback, callTimeoutUs, silent);
}

bool silent(const std::string& address, Which fallback, std::uint64_t timeoutUs) {
    bool silent = false;
    Bus bus = connect(address, fallback, timeoutUs, silent);
    return silent;
}

LoopDispatch::LoopDispatch(EventLoop& loop, sd_bus* bus, std::function<void(int status)> closed)
    : loop_(loop), bus_(bus), closed_(std::move(closed)) {
    int fd = sd_bus_get_fd(bus_);
    if (fd < 0) return;
    read_ = loop_.watchReadable(fd, [this] { process(); });
    soon();
}

void LoopDispatch::soon() {
    if (read_) timer_ = loop_.later(0, [this] { process(); });
}

void LoopDispatch::process() {
    if (!read_) return;
    int r;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) {
        // The connection is gone (the bus daemon stopped): nothing more will come, and a readable
        // socket at its end would otherwise wake the loop forever.
        read_.reset();
        timer_.reset();
        if (auto closed = std::exchange(closed_, nullptr)) closed(r);
        return;
    }
    rearm();
}

void LoopDispatch::rearm() {
    // Output the socket would not take yet: tried again shortly. The connection is past its greeting,
    // so this is only a peer slow to read a large reply, and rare.
    int events = sd_bus_get_events(bus_);
    std::uint64_t waitMs = events > 0 && (events & POLLOUT) ? writeRetryMs : UINT64_MAX;
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        std::uint64_t nowUs = monotonicUs();
        waitMs = std::min(waitMs, until > nowUs ? (until - nowUs + 999) / 1000 : 0);
    }
    if (waitMs == UINT64_MAX) {
        timer_.reset();
        return;
    }
    timer_ = loop_.later(double(std::min<std::uint64_t>(waitMs, 24 * 3600 * 1000)) / 1000.0,
                         [this] { process(); });
}

}  // namespace roomtrace::sdbus
