#include "Platform/linux/live/LinuxNotifier.hpp"

#include <cstdint>

#include "Text.hpp"

namespace roomtrace {

namespace {

constexpr const char* applicationName = "Stagewarden";
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
// A bus or a notification server that takes the connection or the call and never answers must not hold
// the caller (the agent's main thread) for long.
constexpr std::uint64_t answerTimeoutUs = 5'000'000;

}  // namespace

// The connection is kept between notifications and made again when the bus closed it (the desktop
// session's bus went away, perhaps to come back): a recorder outlives its session's bus, and meanwhile
// posting simply fails. sd-bus leaves the process alone when the bus goes away.
bool LinuxNotifier::connect() {
    if (bus_) {
        // Reads what came since the last post, the bus's hang-up included.
        while (sd_bus_process(bus_.get(), nullptr) > 0) {
        }
        if (sd_bus_is_open(bus_.get()) > 0) return true;
    }
    bus_ = sdbus::open("", sdbus::Which::user, answerTimeoutUs);
    return bus_ != nullptr;
}

bool LinuxNotifier::post(const std::string& title, const std::string& text, const std::string& soundName) {
    if (!connect()) return false;
    sd_bus* bus = bus_.get();
    sdbus::Message call;
    if (sd_bus_message_new_method_call(bus, sdbus::Into(call), service, objectPath, service, "Notify") < 0)
        return false;
    sd_bus_message* raw = call.get();
    // D-Bus carries only UTF-8.
    std::string summary = sanitizeUtf8(title), body = sanitizeUtf8(text);
    // Application name, no notification to replace, no icon, summary, body, no actions.
    int r = sd_bus_message_append(raw, "susssas", applicationName, 0u, "", summary.c_str(), body.c_str(), 0);
    if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "{sv}");
    if (r >= 0 && !soundName.empty()) {
        std::string sound = sanitizeUtf8(soundName);
        r = sd_bus_message_append(raw, "{sv}", "sound-name", "s", sound.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    // The server's default time on screen.
    if (r >= 0) r = sd_bus_message_append(raw, "i", -1);
    if (r < 0) return false;
    sdbus::Error error;
    r = sd_bus_call(bus, raw, answerTimeoutUs, &error, nullptr);
    // Nobody dispatches this connection between posts: what the server sent meanwhile (its own signals
    // about the notification) is read and dropped here so that it does not pile up.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    // Posting is best effort: the reason it failed helps no caller.
    return r >= 0;
}

}  // namespace roomtrace
