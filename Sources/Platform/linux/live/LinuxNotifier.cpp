#include "Platform/linux/live/LinuxNotifier.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace roomtrace {

namespace {

constexpr const char* applicationName = "Stagewarden";

}  // namespace

LinuxNotifier::~LinuxNotifier() {
    if (bus_) g_object_unref(bus_);
}

namespace {

// The session bus, or null when it cannot be had within a few seconds: GLib would wait for ever on a
// bus that takes the connection and never answers.
GDBusConnection* connectSessionBus() {
    GCancellable* cancel = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, std::chrono::seconds(5), [&] { return done; }))
            g_cancellable_cancel(cancel);
    });
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, nullptr);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    g_object_unref(cancel);
    return bus;
}

}  // namespace

// libnotify talks over the process's shared session-bus connection, which by GLib's default ends the
// whole process when the bus goes away. The notifier holds that connection and turns this off: a
// recorder outlives its desktop session's bus, and after that posting simply fails.
bool LinuxNotifier::connect() {
    if (!bus_) {
        bus_ = connectSessionBus();
        if (!bus_) return false;
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
    }
    if (g_dbus_connection_is_closed(bus_)) return false;
    return notify_is_initted() || notify_init(applicationName);
}

namespace {

// D-Bus carries only UTF-8: other bytes become U+FFFD instead of failing the message.
struct Utf8 {
    explicit Utf8(const std::string& text) : text(g_utf8_make_valid(text.c_str(), -1)) {}
    ~Utf8() { g_free(text); }
    Utf8(const Utf8&) = delete;
    Utf8& operator=(const Utf8&) = delete;
    gchar* text;
};

}  // namespace

bool LinuxNotifier::post(const std::string& title, const std::string& text, const std::string& soundName) {
    if (!connect()) return false;
    Utf8 summary(title), body(text), sound(soundName);
    NotifyNotification* notification = notify_notification_new(summary.text, body.text, nullptr);
    if (!notification) return false;
    if (!soundName.empty())
        notify_notification_set_hint(notification, "sound-name", g_variant_new_string(sound.text));
    GError* error = nullptr;
    bool shown = notify_notification_show(notification, &error);
    // Posting is best effort: the reason it failed helps no caller.
    if (error) g_error_free(error);
    g_object_unref(notification);
    return shown;
}

}  // namespace roomtrace
