#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/EventLoop.hpp"

namespace roomtrace::sdbus {

// Owners of sd-bus handles.
struct BusUnref {
    // Flushing waits for the greeting first, which a peer that never answers never completes.
    void operator()(sd_bus* bus) const {
        if (sd_bus_is_ready(bus) > 0)
            sd_bus_flush_close_unref(bus);
        else
            sd_bus_close_unref(bus);
    }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Lets a call that hands out a new reference through a pointer argument fill an owner, which takes it at
// the end of the statement: `sd_bus_call(bus, request.get(), 0, &error, sdbus::Into(reply))`.
template <typename Owner>
class Into {
  public:
    explicit Into(Owner& owner) : owner_(owner) {}
    ~Into() { owner_.reset(raw_); }
    Into(const Into&) = delete;
    Into& operator=(const Into&) = delete;
    operator typename Owner::pointer *() { return &raw_; }

  private:
    Owner& owner_;
    typename Owner::pointer raw_ = nullptr;
};

// An sd_bus_error that frees itself.
struct Error {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { sd_bus_error_free(&error); }
    sd_bus_error* operator&() { return &error; }
    bool has(const char* name) const { return sd_bus_error_has_name(&error, name); }
    std::string text(int status) const;
};

enum class Which { system, user };

// Connects to the bus at `address` ("unix:path=..."), or to the system or user bus when it is empty.
// Method calls made while waiting give up after `callTimeoutUs`. Absent when no connection can be had; a
// bus that let a greeting go unanswered is not waited for again for half a minute.
Bus open(const std::string& address, Which fallback, std::uint64_t callTimeoutUs);

// Whether the bus open() would reach takes the connection and then does not complete its greeting within
// `timeoutUs`: a bus that has stopped answering. False for a bus that answers, and for none at all.
bool silent(const std::string& address, Which fallback, std::uint64_t timeoutUs);

// Runs a bus connection from the event loop of the thread that makes it: its socket is watched by the
// loop's readable watch and its own timeouts by the loop's timers, and every message it holds is
// dispatched there. `closed` is called once, on that thread, with sd-bus's negative error status, when
// the bus ends the connection; it must not destroy the dispatcher from inside the call.
class LoopDispatch {
  public:
    LoopDispatch(EventLoop& loop, sd_bus* bus, std::function<void(int status)> closed = {});
    LoopDispatch(const LoopDispatch&) = delete;
    LoopDispatch& operator=(const LoopDispatch&) = delete;
    // Dispatches what a blocking call on the connection may have read and queued meanwhile.
    void soon();

  private:
    void process();
    void rearm();

    EventLoop& loop_;
    sd_bus* bus_;
    std::function<void(int status)> closed_;
    std::unique_ptr<EventLoop::Handle> read_;
    std::unique_ptr<Scheduler::Timer> timer_;
};

}  // namespace roomtrace::sdbus
