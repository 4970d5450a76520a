#include "Platform/linux/live/LinuxPowerEvents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "Platform/linux/live/SdBus.hpp"
#include "UniqueFd.hpp"

namespace roomtrace {

namespace {

constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* loginManager = "org.freedesktop.login1.Manager";
// How long start waits for logind before it reports the registration as failed.
constexpr std::uint64_t callTimeoutUs = 5'000'000;
// A bus that came back answers at once; one that takes the connection and stays silent must not hold
// the main thread long on every attempt.
constexpr std::uint64_t reconnectTimeoutUs = 1'000'000;
// Attempts to reach a bus that went away: soon at first (a restart takes a moment), then more seldom.
constexpr double firstRetry = 1;
constexpr double longestRetry = 30;
constexpr const char* loginOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";

}  // namespace

struct LinuxPowerEvents::State {
    // What one connection to the bus holds; made again when the bus comes back.
    struct Connection {
        sdbus::Bus bus;
        sdbus::Slot signalSlot;
        sdbus::Slot ownerSlot;
        // The reply of a lock request still on its way.
        sdbus::Slot pendingLock;
        std::unique_ptr<sdbus::LoopDispatch> dispatch;
    };

    explicit State(EventLoop& loop) : loop(loop) {}

    EventLoop& loop;
    std::string address;
    Handler handler;
    std::unique_ptr<Connection> connection;
    UniqueFd lockFd;
    std::unique_ptr<Scheduler::Timer> retry;
    double retryDelay = firstRetry;

    ~State() {
        retry.reset();
        connection.reset();
        releaseLock();
    }

    void releaseLock() { lockFd.reset(); }

    // Keeps the descriptor that holds the lock; logind lets the sleep go on once every copy is closed.
    void keepLock(sd_bus_message* reply) {
        int fd = -1;
        if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return;
        releaseLock();
        lockFd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }

    static constexpr const char* inhibitArgs = "ssss";
    static constexpr const char* who = "Stagewarden";
    static constexpr const char* why = "Writing the recorder's last lines before sleep";

    int takeLockNow(sdbus::Error& error) {
        sdbus::Message reply;
        int r = sd_bus_call_method(connection->bus.get(), loginService, loginPath, loginManager, "Inhibit",
                                   &error, sdbus::Into(reply), inhibitArgs, "sleep", who, why, "delay");
        if (r >= 0) keepLock(reply.get());
        return r;
    }

    void takeLockLater() {
        if (!connection || lockFd.valid() || connection->pendingLock) return;
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_call_method_async(
            connection->bus.get(), &slot, loginService, loginPath, loginManager, "Inhibit",
            [](sd_bus_message* reply, void* data, sd_bus_error*) {
                auto* self = static_cast<State*>(data);
                // A refused lock only means the next sleep is not held back; the messages still come.
                // When logind is not there yet, its arrival on the bus asks again.
                if (!sd_bus_message_is_method_error(reply, nullptr)) self->keepLock(reply);
                if (self->connection) self->connection->pendingLock.reset();
                return 0;
            },
            this, inhibitArgs, "sleep", who, why, "delay");
        if (r >= 0) connection->pendingLock.reset(slot);
    }

    static int onPrepareForSleep(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<State*>(data);
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        if (sleeping) {
            self->handler(PowerMessage::willSleep);
            self->releaseLock();
        } else {
            self->takeLockLater();
            self->handler(PowerMessage::hasPoweredOn);
        }
        return 0;
    }

    // logind restarted, or went away: a lock held by the old one means nothing to the new one.
    static int onLoginOwner(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<State*>(data);
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0) return 0;
        if (!name || std::strcmp(name, loginService) != 0) return 0;
        self->releaseLock();
        if (after && *after) self->takeLockLater();
        return 0;
    }

    // Connects and subscribes to the sleep messages and to logind's comings and goings.
    bool connect(std::uint64_t timeoutUs) {
        auto made = std::make_unique<Connection>();
        made->bus = sdbus::open(address, sdbus::Which::system, timeoutUs);
        if (!made->bus) return false;
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(made->bus.get(), &slot, loginService, loginPath, loginManager,
                                "PrepareForSleep", &State::onPrepareForSleep, this) < 0)
            return false;
        made->signalSlot.reset(slot);
        slot = nullptr;
        if (sd_bus_add_match(made->bus.get(), &slot, loginOwnerMatch, &State::onLoginOwner, this) < 0)
            return false;
        made->ownerSlot.reset(slot);
        connection = std::move(made);
        return true;
    }

    void dispatch() {
        connection->dispatch =
            std::make_unique<sdbus::LoopDispatch>(loop, connection->bus.get(), [this](int) { lost(); });
    }

    // The bus closed the connection (its daemon stopped or restarted). The lock died with it; the
    // registration is made again once a bus answers at the same address.
    void lost() {
        releaseLock();
        retryDelay = firstRetry;
        retryLater();
    }

    void retryLater() {
        retry = loop.later(retryDelay, [this] { reconnect(); });
    }

    void reconnect() {
        connection.reset();
        if (!connect(reconnectTimeoutUs)) {
            connection.reset();
            retryDelay = std::min(retryDelay * 2, longestRetry);
            retryLater();
            return;
        }
        dispatch();
        takeLockLater();
    }
};

LinuxPowerEvents::LinuxPowerEvents(EventLoop& loop, std::string busAddress)
    : loop_(loop), busAddress_(std::move(busAddress)) {}

LinuxPowerEvents::~LinuxPowerEvents() = default;

bool LinuxPowerEvents::start(Handler handler) {
    if (state_ || !handler) return false;
    auto state = std::make_unique<State>(loop_);
    state->address = busAddress_;
    state->handler = std::move(handler);
    if (!state->connect(callTimeoutUs)) return false;

    // The first lock also tells whether logind is there at all: without it no message would ever come.
    sdbus::Error error;
    int r = state->takeLockNow(error);
    if (r < 0 && (r == -ETIMEDOUT || error.has(SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                  error.has(SD_BUS_ERROR_NAME_HAS_NO_OWNER) || error.has(SD_BUS_ERROR_NO_REPLY) ||
                  error.has(SD_BUS_ERROR_DISCONNECTED) || !sd_bus_is_open(state->connection->bus.get())))
        return false;

    state->dispatch();
    state_ = std::move(state);
    return true;
}

}  // namespace roomtrace
