#include "Platform/linux/live/LinuxNotifier.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Text.hpp"

namespace roomtrace {

namespace {

constexpr const char* applicationName = "Stagewarden";
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
// A bus or a notification server that takes the connection or the call and never answers must not hold
// the caller (the agent's main thread) for long.
constexpr std::uint64_t answerTimeoutUs = 5'000'000;

// A body as markup that reads as the text itself: a server that takes bodies as markup would otherwise
// read '<' and '&' in a device's name as tags and entities, and show it wrong or not at all.
std::string markupText(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace

// Whether the server reads bodies as markup, from the capabilities it announces; absent when nothing
// answers, so that posting gives up at once instead of waiting a second time. A server that does not
// know the question gets plain text, which every server shows as it is.
std::optional<bool> LinuxNotifier::bodyMarkup() {
    sdbus::Error error;
    sdbus::Message reply;
    int r = sd_bus_call_method(bus_.get(), service, objectPath, service, "GetCapabilities", &error,
                               sdbus::Into(reply), "");
    if (r < 0) {
        if (error.has(SD_BUS_ERROR_UNKNOWN_METHOD) || error.has(SD_BUS_ERROR_UNKNOWN_INTERFACE)) return false;
        return std::nullopt;
    }
    char** capabilities = nullptr;
    if (sd_bus_message_read_strv(reply.get(), &capabilities) < 0) return false;
    bool markup = false;
    for (char** capability = capabilities; capability && *capability; ++capability) {
        markup = markup || std::strcmp(*capability, "body-markup") == 0;
        std::free(*capability);
    }
    std::free(capabilities);
    return markup;
}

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
    // Asked before each post: the desktop may have put another server in place meanwhile.
    auto markup = bodyMarkup();
    if (!markup) return false;
    sd_bus* bus = bus_.get();
    sdbus::Message call;
    if (sd_bus_message_new_method_call(bus, sdbus::Into(call), service, objectPath, service, "Notify") < 0)
        return false;
    sd_bus_message* raw = call.get();
    // D-Bus carries only UTF-8.
    std::string summary = sanitizeUtf8(title), body = sanitizeUtf8(text);
    if (*markup) body = markupText(body);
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
