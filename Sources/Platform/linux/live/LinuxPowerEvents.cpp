#include "Platform/linux/live/LinuxPowerEvents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "Platform/linux/live/SdBus.hpp"

namespace roomtrace {

namespace {

constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* loginManager = "org.freedesktop.login1.Manager";
// How long start waits for logind before it reports the registration as failed.
constexpr std::uint64_t callTimeoutUs = 5'000'000;

}  // namespace

struct LinuxPowerEvents::State {
    sdbus::Bus bus;
    sdbus::Slot signalSlot;
    // The reply of a lock request still on its way after a wake.
    sdbus::Slot pendingLock;
    std::unique_ptr<sdbus::QtDispatch> dispatch;
    Handler handler;
    int lockFd = -1;

    ~State() { releaseLock(); }

    void releaseLock() {
        if (lockFd >= 0) ::close(lockFd);
        lockFd = -1;
    }

    // Keeps the descriptor that holds the lock; logind lets the sleep go on once every copy is closed.
    void keepLock(sd_bus_message* reply) {
        int fd = -1;
        if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return;
        releaseLock();
        lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }

    static constexpr const char* inhibitArgs = "ssss";

    int takeLockNow(sdbus::Error& error) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_call_method(bus.get(), loginService, loginPath, loginManager, "Inhibit", &error, &raw,
                                   inhibitArgs, "sleep", "Stagewarden",
                                   "Writing the recorder's last lines before sleep", "delay");
        sdbus::Message reply(raw);
        if (r >= 0) keepLock(reply.get());
        return r;
    }

    void takeLockLater() {
        if (lockFd >= 0 || pendingLock) return;
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_call_method_async(
            bus.get(), &slot, loginService, loginPath, loginManager, "Inhibit",
            [](sd_bus_message* reply, void* data, sd_bus_error*) {
                auto* self = static_cast<State*>(data);
                // A refused lock only means the next sleep is not held back; the messages still come.
                if (!sd_bus_message_is_method_error(reply, nullptr)) self->keepLock(reply);
                self->pendingLock.reset();
                return 0;
            },
            this, inhibitArgs, "sleep", "Stagewarden", "Writing the recorder's last lines before sleep",
            "delay");
        if (r >= 0) pendingLock.reset(slot);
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
};

LinuxPowerEvents::LinuxPowerEvents(std::string busAddress) : busAddress_(std::move(busAddress)) {}

LinuxPowerEvents::~LinuxPowerEvents() = default;

bool LinuxPowerEvents::start(Handler handler) {
    if (state_ || !handler) return false;
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->bus = sdbus::open(busAddress_, sdbus::Which::system, callTimeoutUs);
    if (!state->bus) return false;

    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(state->bus.get(), &slot, loginService, loginPath, loginManager, "PrepareForSleep",
                            &State::onPrepareForSleep, state.get()) < 0)
        return false;
    state->signalSlot.reset(slot);

    // The first lock also tells whether logind is there at all: without it no message would ever come.
    sdbus::Error error;
    int r = state->takeLockNow(error);
    if (r < 0 && (r == -ETIMEDOUT || error.has(SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                  error.has(SD_BUS_ERROR_NAME_HAS_NO_OWNER) || error.has(SD_BUS_ERROR_NO_REPLY) ||
                  error.has(SD_BUS_ERROR_DISCONNECTED) || !sd_bus_is_open(state->bus.get())))
        return false;

    state->dispatch = std::make_unique<sdbus::QtDispatch>(state->bus.get());
    state_ = std::move(state);
    return true;
}

}  // namespace roomtrace
