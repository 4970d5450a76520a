#include "Platform/linux/live/LinuxLoginItems.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <QProcess>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Folders.hpp"
#include "Platform/linux/SysFiles.hpp"
#include "Platform/linux/live/NotifiedStart.hpp"
#include "Platform/linux/live/SdBus.hpp"
#include "Result.hpp"
#include "Text.hpp"
#include "UniqueFd.hpp"

namespace roomtrace {

namespace fs = std::filesystem;

namespace {

constexpr const char* systemdService = "org.freedesktop.systemd1";
constexpr const char* systemdPath = "/org/freedesktop/systemd1";
constexpr const char* systemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* systemdUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* systemdServiceUnit = "org.freedesktop.systemd1.Service";
constexpr std::uint64_t callTimeoutUs = 10'000'000;
// A program that runs is reported within moments; a manager busy with a login's worth of jobs takes longer.
// The unit gives the manager the same limit, so neither side still waits once the other has given up.
constexpr std::chrono::seconds startJobLimit{30};

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// Writes through a temporary file and a rename, so that a reader never sees half an entry.
Result<void> writeWhole(const fs::path& path, const std::string& content) {
    std::error_code ec;
    if (auto made = Folders::make(path.parent_path()); !made)
        return Error("cannot make folder " + path.parent_path().string() + ": " + made.error().message());
    fs::path temporary = path;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out) return Error("cannot write " + temporary.string());
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return Error("cannot write " + path.string());
    }
    return {};
}

Result<void> removeFile(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return Error("cannot remove " + path.string() + ": " + ec.message());
    return {};
}

// How the agent's process ended as the manager or its starter saw it (a `waitid` code and status); empty
// when it did not end either way.
std::string endingText(int code, int status) {
    if (code == CLD_EXITED) return "the recorder ended at once with exit status " + std::to_string(status);
    if (code == CLD_KILLED || code == CLD_DUMPED) {
        const char* name = ::sigabbrev_np(status);
        return "the recorder was ended at once by " +
               (name ? std::string("SIG") + name : "signal " + std::to_string(status));
    }
    return {};
}

// What a detached start of the agent came to: why it does not run, or nothing once it does.
Result<void> detachedResult(const notifiedstart::Outcome& outcome) {
    using Kind = notifiedstart::Outcome::Kind;
    switch (outcome.kind) {
        case Kind::ready:
            return {};
        case Kind::notStarted:
            return Error::fromErrno("the recorder did not start", outcome.error);
        case Kind::ended: {
            const int status = outcome.waitStatus;
            std::string message = WIFEXITED(status) ? endingText(CLD_EXITED, WEXITSTATUS(status))
                                                    : endingText(CLD_KILLED, WTERMSIG(status));
            // The agent's own words, when it left any, say why.
            if (!outcome.said.empty()) message += ": " + Text::cleanText(outcome.said);
            return Error(message);
        }
        case Kind::silent:
            return Error("the recorder did not start recording within " +
                         std::to_string(std::chrono::seconds(startJobLimit).count()) + " s, and was stopped");
        case Kind::lost:
            break;
    }
    return Error("the recorder's start could not be followed");
}

// The user's service manager, when one answers on the user bus.
struct UserManager {
    sdbus::Bus bus;

    explicit UserManager(const std::string& address) {
        bus = sdbus::open(address, sdbus::Which::user, callTimeoutUs);
        if (!bus) return;
        sdbus::Error error;
        // No place for the reply: sd-bus drops it.
        int r = sd_bus_call_method(bus.get(), systemdService, systemdPath, "org.freedesktop.DBus.Peer",
                                   "Ping", &error, nullptr, "");
        if (r < 0) bus.reset();
    }
    explicit operator bool() const { return bool(bus); }

    // Calls a manager method whose reply is not needed; the failure's text, or absent.
    template <typename... Args>
    Result<void> call(const char* method, const char* types, Args... args) {
        sdbus::Error error;
        int r = sd_bus_call_method(bus.get(), systemdService, systemdPath, systemdManager, method, &error,
                                   nullptr, types, args...);
        if (r < 0) return Error(error.text(r));
        return {};
    }

    std::optional<std::string> unitFileState() {
        sdbus::Error error;
        sdbus::Message reply;
        int r = sd_bus_call_method(bus.get(), systemdService, systemdPath, systemdManager, "GetUnitFileState",
                                   &error, sdbus::Into(reply), "s", linuxlogin::unitName);
        const char* state = nullptr;
        if (r < 0 || sd_bus_message_read(reply.get(), "s", &state) < 0 || !state) return std::nullopt;
        return std::string(state);
    }

    // The unit's object; absent when the manager has not loaded it.
    std::optional<std::string> unitObject() {
        sdbus::Error error;
        sdbus::Message reply;
        int r = sd_bus_call_method(bus.get(), systemdService, systemdPath, systemdManager, "GetUnit", &error,
                                   sdbus::Into(reply), "s", linuxlogin::unitName);
        const char* unit = nullptr;
        if (r < 0 || sd_bus_message_read(reply.get(), "o", &unit) < 0 || !unit) return std::nullopt;
        return std::string(unit);
    }

    std::optional<std::string> textProperty(const std::string& object, const char* interface,
                                            const char* name) {
        sdbus::Error error;
        char* value = nullptr;
        if (sd_bus_get_property_string(bus.get(), systemdService, object.c_str(), interface, name, &error,
                                       &value) < 0)
            return std::nullopt;
        std::string text(value ? value : "");
        std::free(value);
        return text;
    }

    // The unit's ActiveState ("active", "failed", ...); absent when the manager has not loaded it.
    std::optional<std::string> activeState() {
        auto unit = unitObject();
        if (!unit) return std::nullopt;
        return textProperty(*unit, systemdUnit, "ActiveState");
    }

    // How the unit's program ended as the manager saw it, and the status line it left; empty when the
    // manager does not say.
    struct Ending {
        std::string how, said;
    };
    Ending howItEnded() {
        auto unit = unitObject();
        if (!unit) return {};
        sdbus::Error codeError, statusError;
        std::int32_t code = 0, status = 0;
        std::string how;
        if (sd_bus_get_property_trivial(bus.get(), systemdService, unit->c_str(), systemdServiceUnit,
                                        "ExecMainCode", &codeError, 'i', &code) >= 0 &&
            sd_bus_get_property_trivial(bus.get(), systemdService, unit->c_str(), systemdServiceUnit,
                                        "ExecMainStatus", &statusError, 'i', &status) >= 0)
            how = endingText(code, status);
        auto said = textProperty(*unit, systemdServiceUnit, "StatusText");
        return {how, said ? Text::cleanText(*said) : ""};
    }

    // Asks the manager to start the unit, following its jobs (`jobRemoved` with `data`, for as long as
    // `match` is held) from before the start job exists, so that its end cannot pass unseen: the start
    // job's path, or why there is none.
    Result<std::string> startJob(sd_bus_message_handler_t jobRemoved, void* data, sdbus::Slot& match) {
        int r = sd_bus_match_signal(bus.get(), sdbus::Into(match), systemdService, systemdPath,
                                    systemdManager, "JobRemoved", jobRemoved, data);
        if (r < 0) return Error::fromErrno("cannot follow the service manager's jobs", -r);
        // Job signals go to subscribed clients; a manager that sends them to everyone may refuse this.
        static_cast<void>(call("Subscribe", ""));
        sdbus::Error error;
        sdbus::Message reply;
        r = sd_bus_call_method(bus.get(), systemdService, systemdPath, systemdManager, "StartUnit", &error,
                               sdbus::Into(reply), "ss", linuxlogin::unitName, "replace");
        if (r < 0) return Error("the service manager did not start the recorder: " + error.text(r));
        const char* job = nullptr;
        if (sd_bus_message_read(reply.get(), "o", &job) < 0 || !job)
            return Error("the service manager's answer names no start job");
        return std::string(job);
    }

    // What a start job that ended in `result` means: nothing once the unit runs, else why it does not.
    Result<void> jobResult(const std::string& result) {
        if (result == "done") return {};
        std::string message = "the service manager's start job ended in \"" + result + "\"";
        const Ending ending = howItEnded();
        if (!ending.how.empty()) message += ": " + ending.how;
        // The agent's own words, when it left any, say why; else the journal keeps what it printed.
        if (!ending.said.empty())
            message += ": " + ending.said;
        else
            message += std::string(" (journalctl --user -u ") + linuxlogin::unitName + " tells why)";
        return Error(message);
    }
};

// Quotes one argument of a desktop entry's Exec line, then escapes it as the entry's string value.
std::string execArgument(const std::string& argument) {
    std::string quoted;
    bool plain = argument.find_first_of(" \t\"'\\><~|&;$*?#()`") == std::string::npos && !argument.empty();
    if (plain) {
        quoted = argument;
    } else {
        quoted = "\"";
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        if (c == '%') value += '%';
        value += c;
    }
    return value;
}

// The manager refuses an executable path that holds a quote, a backslash or a control character, however
// it is written, and a line that is not UTF-8.
bool managerRunsDirectly(const std::string& path) {
    if (!isValidUtf8(path)) return false;
    return std::none_of(path.begin(), path.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return c == '"' || c == '\'' || c == '\\' || byte < 0x20 || byte == 0x7f;
    });
}

// One word of a unit's command line, in double quotes: C-style escapes for what the manager would read
// otherwise (and for every byte outside printable ASCII when `asciiOnly`), the manager's own '%'
// specifiers doubled away. The command carries the ':' prefix, so '$' is never expanded.
std::string unitWord(const std::string& text, bool asciiOnly) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string word = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            word += '\\';
            word += c;
        } else if (byte < 0x20 || byte == 0x7f || (asciiOnly && byte >= 0x80)) {
            word += "\\x";
            word += hex[byte >> 4];
            word += hex[byte & 0xf];
        } else {
            if (c == '%') word += '%';
            word += c;
        }
    }
    return word + '"';
}

// The command of a unit's ExecStart that runs the program at `path` without arguments. A path the manager
// refuses as an executable goes to the shell as an argument, which runs it without reading it.
std::string unitCommand(const std::string& path) {
    if (managerRunsDirectly(path)) return ":" + unitWord(path, false);
    return ":/bin/sh -c \"exec \\\"$0\\\"\" " + unitWord(path, true);
}

// A path with a line break cannot stand in one line of a unit or an entry.
bool oneLine(const std::string& path) { return path.find_first_of("\n\r") == std::string::npos; }

// A desktop entry is UTF-8 text whose values hold no control character: GLib, among others, does not load
// an entry that breaks this, so the program would never start.
bool entryHolds(const std::string& path) {
    return isValidUtf8(path) && std::none_of(path.begin(), path.end(), [](char c) {
               auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7f;
           });
}

// Why programs in an install folder named like this cannot be started at login; absent when they can.
Result<void> installFolderRefusal(const std::string& path) {
    if (entryHolds(path)) return {};
    return Error(
        "the install folder's name cannot be used to start programs at login (it must be UTF-8 text "
        "without control characters); move Stagewarden to a folder named so: " +
        Text::cleanText(path));
}

// An autostart entry that runs `path`; one not `listed` stays out of the desktop's list of startup
// programs.
std::optional<std::string> autostartEntry(const std::string& path, const char* name, const char* comment,
                                          bool listed) {
    if (!entryHolds(path)) return std::nullopt;
    return std::string(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=") +
           name + "\nComment=" + comment + "\nExec=" + execArgument(path) + "\nTerminal=false\n" +
           (listed ? "" : "NoDisplay=true\n") + "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

namespace linuxlogin {

std::optional<std::string> unitFile(const std::string& agentPath) {
    if (!oneLine(agentPath)) return std::nullopt;
    return "[Unit]\n"
           "Description=Stagewarden recorder\n"
           "\n"
           "[Service]\n"
           // The start job ends once the agent says it records (after its START line), so an agent that
           // exits at once, a second copy or one without a usable log folder, fails it.
           "Type=notify\n"
           "ExecStart=" +
           unitCommand(agentPath) +
           "\n"
           // The registration waits this long for the start: a manager that waited longer would leave a
           // hung agent starting, and might report it running, after the registration had failed.
           "TimeoutStartSec=" +
           std::to_string(startJobLimit.count()) +
           "\n"
           // An agent that ends with an error status has said why, and would say it again: only a crash
           // or a kill is worth a restart.
           "Restart=on-abnormal\n"
           "RestartSec=5\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

std::optional<std::string> desktopEntry(const std::string& agentPath) {
    return autostartEntry(agentPath, "Stagewarden recorder", "Keeps a quiet record of the studio", false);
}

// Shown in the desktop's list of startup programs, so the user can switch it off there.
std::optional<std::string> appEntry(const std::string& appPath) {
    return autostartEntry(appPath, "Stagewarden", "Shows what happened in the studio, in the system tray",
                          true);
}

bool entryEnabled(const std::string& entryText) {
    std::istringstream lines(entryText);
    std::string line;
    bool inEntry = false;
    while (std::getline(lines, line)) {
        std::string_view text = sysfiles::trim(line);
        if (text.starts_with('[')) {
            inEntry = text == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        if (text == "Hidden=true" || text == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

void announceReady() { sd_notify(0, "READY=1"); }

void announceFailure(const std::string& reason) {
    // One line of status; the exit status that follows tells the manager the start failed.
    std::string line = reason.substr(0, reason.find('\n'));
    sd_notifyf(0, "STATUS=%s", line.c_str());
}

}  // namespace linuxlogin

// A registration waiting for the agent to run: the manager's start job, or the agent started detached.
struct LinuxLoginItems::Waiting {
    LoginItems::Registered registered;
    // The manager, its start job and its announcement of the job's end.
    std::optional<UserManager> manager;
    sdbus::Slot match;
    std::string job;
    std::unique_ptr<sdbus::LoopDispatch> dispatch;
    // The start job's limit; the answer, handed on from outside the bus's dispatch.
    std::unique_ptr<Scheduler::Timer> deadline, handOn;
    // The agent started detached.
    std::unique_ptr<notifiedstart::Start> detached;

    static int jobRemoved(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* items = static_cast<LinuxLoginItems*>(data);
        Waiting* self = items->waiting_.get();
        std::uint32_t id = 0;
        const char *job = nullptr, *unit = nullptr, *result = nullptr;
        if (!self || self->handOn || sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) < 0 ||
            !job || !result || job != self->job)
            return 0;
        self->handOn = items->loop_.later(0, [items, result = std::string(result)] {
            items->answer(items->waiting_->manager->jobResult(result));
        });
        return 0;
    }
};

LinuxLoginItems::LinuxLoginItems(EventLoop& loop, std::string agentPath, fs::path configHome,
                                 std::string userBusAddress, std::string appPath)
    : loop_(loop),
      agentPath_(std::move(agentPath)),
      configHome_(std::move(configHome)),
      userBusAddress_(std::move(userBusAddress)),
      appPath_(std::move(appPath)) {
    if (appPath_.empty()) appPath_ = (fs::path(agentPath_).parent_path() / "Stagewarden").string();
}

LinuxLoginItems::~LinuxLoginItems() = default;

void LinuxLoginItems::answer(Result<void> result) {
    // The wait ends before its answer is heard: the handler may register again.
    auto waiting = std::move(waiting_);
    auto registered = std::move(waiting->registered);
    const bool throughManager = waiting->manager.has_value();
    waiting.reset();
    // A unit whose start failed would be started again at the next login into the same failure, and a
    // hung one would go on starting: what the registration wrote, enabled and started goes again.
    if (!result && throughManager) static_cast<void>(withdrawUnit());
    registered(std::move(result));
}

fs::path LinuxLoginItems::defaultConfigHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config";
}

fs::path LinuxLoginItems::unitPath() const { return configHome_ / "systemd/user" / linuxlogin::unitName; }

fs::path LinuxLoginItems::autostartPath() const {
    return configHome_ / "autostart" / linuxlogin::autostartName;
}

fs::path LinuxLoginItems::appAutostartPath() const {
    return configHome_ / "autostart" / linuxlogin::appAutostartName;
}

LoginStatus LinuxLoginItems::status() const {
    if (!executable(agentPath_)) return LoginStatus::notFound;
    if (UserManager manager(userBusAddress_); manager) {
        auto state = manager.unitFileState();
        // A unit the manager gave up on starts nothing, whatever its file says.
        if ((state == "enabled" || state == "enabled-runtime") && manager.activeState() != "failed")
            return LoginStatus::enabled;
    }
    auto entry = sysfiles::read(autostartPath());
    if (entry && linuxlogin::entryEnabled(*entry)) return LoginStatus::enabled;
    return LoginStatus::notRegistered;
}

bool LinuxLoginItems::agentRegistrationFound() const {
    std::error_code ec;
    if (fs::exists(unitPath(), ec) || fs::exists(autostartPath(), ec)) return true;
    // A unit of the same name the user put elsewhere (a folder of the manager's own).
    if (UserManager manager(userBusAddress_); manager) {
        auto state = manager.unitFileState();
        return state == "enabled" || state == "enabled-runtime";
    }
    return false;
}

void LinuxLoginItems::registerAgent(Registered registered) {
    if (waiting_) return registered(Error("the recorder is being registered already"));
    if (!executable(agentPath_)) return registered(Error("the recorder program is missing: " + agentPath_));
    // The application's entry goes with the agent's registration: an install folder that one of them
    // cannot be started from is refused before anything is written, never registered half.
    for (const std::string* path : {&agentPath_, &appPath_})
        if (auto allowed = installFolderRefusal(*path); !allowed) return registered(allowed.error());
    auto waiting = std::make_unique<Waiting>();
    waiting->registered = std::move(registered);
    if (UserManager manager(userBusAddress_); manager) {
        auto unit = linuxlogin::unitFile(agentPath_);
        if (!unit)
            return waiting->registered(
                Error("the recorder's path cannot be used in a service: " + agentPath_));
        if (auto written = writeWhole(unitPath(), *unit); !written) return waiting->registered(written);
        // An autostart entry from a time without a user manager would start a second agent at login.
        static_cast<void>(removeFile(autostartPath()));
        const char* units[] = {linuxlogin::unitName, nullptr};
        // From here on a failure takes back what was written and enabled.
        const auto failed = [&](Error error) {
            static_cast<void>(withdrawUnit());
            waiting->registered(std::move(error));
        };
        if (auto reloaded = manager.call("Reload", ""); !reloaded)
            return failed(Error("the service manager did not reload: " + reloaded.error().message()));
        sdbus::Message enable;
        int r = sd_bus_message_new_method_call(manager.bus.get(), sdbus::Into(enable), systemdService,
                                               systemdPath, systemdManager, "EnableUnitFiles");
        if (r >= 0) r = sd_bus_message_append_strv(enable.get(), const_cast<char**>(units));
        if (r >= 0) r = sd_bus_message_append(enable.get(), "bb", 0, 1);
        sdbus::Error error;
        if (r >= 0) r = sd_bus_call(manager.bus.get(), enable.get(), 0, &error, nullptr);
        if (r < 0) return failed(Error("the service manager did not enable the recorder: " + error.text(r)));
        auto job = manager.startJob(&Waiting::jobRemoved, this, waiting->match);
        if (!job) return failed(job.error());
        // The start job's end comes through the loop, with the bus the job was asked on.
        Waiting& w = *waiting;
        w.job = *job;
        w.manager.emplace(std::move(manager));
        w.deadline = loop_.later(std::chrono::duration<double>(startJobLimit).count(), [this] {
            answer(Error("the service manager did not finish starting the recorder within " +
                         std::to_string(std::chrono::seconds(startJobLimit).count()) + " s"));
        });
        waiting_ = std::move(waiting);
        w.dispatch =
            std::make_unique<sdbus::LoopDispatch>(loop_, w.manager->bus.get(), [this, &w](int status) {
                if (w.handOn) return;
                w.handOn = loop_.later(0, [this, status] {
                    answer(Error("the service manager went away while starting the recorder: " +
                                 sdbus::Error().text(status)));
                });
            });
        return;
    }

    auto entry = linuxlogin::desktopEntry(agentPath_);
    if (!entry)
        return waiting->registered(
            Error("the recorder's path cannot be used in an autostart entry: " + agentPath_));
    // The entry first: one that cannot be written starts nothing.
    if (auto written = writeWhole(autostartPath(), *entry); !written) return waiting->registered(written);
    const char* home = std::getenv("HOME");
    Waiting& w = *waiting;
    waiting_ = std::move(waiting);
    // Started detached, as the entry will at each login, and waited for as a service manager of
    // Type=notify does (and no longer than it is given) until the agent says it records.
    w.detached = std::make_unique<notifiedstart::Start>(
        loop_, agentPath_, home && *home ? home : "/", startJobLimit, [this](notifiedstart::Outcome outcome) {
            auto started = detachedResult(outcome);
            // An agent that cannot run now would not run at the next login either: nothing stays
            // registered, and the user can try again once the reason is gone.
            if (!started) static_cast<void>(removeFile(autostartPath()));
            answer(std::move(started));
        });
}

Result<void> LinuxLoginItems::unregisterAgent() {
    if (auto withdrawn = withdrawUnit(); !withdrawn) return withdrawn;
    return removeFile(autostartPath());
}

Result<void> LinuxLoginItems::withdrawUnit() {
    if (UserManager manager(userBusAddress_); manager) {
        // Stopping a unit that is not loaded fails harmlessly.
        static_cast<void>(manager.call("StopUnit", "ss", linuxlogin::unitName, "replace"));
        std::error_code ec;
        if (fs::exists(unitPath(), ec)) {
            const char* units[] = {linuxlogin::unitName, nullptr};
            sdbus::Message disable;
            int r = sd_bus_message_new_method_call(manager.bus.get(), sdbus::Into(disable), systemdService,
                                                   systemdPath, systemdManager, "DisableUnitFiles");
            if (r >= 0) r = sd_bus_message_append_strv(disable.get(), const_cast<char**>(units));
            if (r >= 0) r = sd_bus_message_append(disable.get(), "b", 0);
            sdbus::Error error;
            if (r >= 0) r = sd_bus_call(manager.bus.get(), disable.get(), 0, &error, nullptr);
            if (r < 0) return Error("the service manager did not disable the recorder: " + error.text(r));
            if (auto removed = removeFile(unitPath()); !removed) return removed;
            // The unit's file is gone either way; a manager that did not reload forgets it at its next start.
            static_cast<void>(manager.call("Reload", ""));
        }
        // A start that failed stays listed as failed until this; forgetting one that never was fails
        // harmlessly.
        static_cast<void>(manager.call("ResetFailedUnit", "s", linuxlogin::unitName));
        return {};
    }
    return removeFile(unitPath());
}

LoginStatus LinuxLoginItems::appStatus() const {
    if (!executable(appPath_)) return LoginStatus::notFound;
    auto entry = sysfiles::read(appAutostartPath());
    if (!entry || !linuxlogin::entryEnabled(*entry)) return LoginStatus::notRegistered;
    // An entry that starts another copy (the bundle has moved since) is not this application's.
    if (entry->find("\nExec=" + execArgument(appPath_) + "\n") == std::string::npos)
        return LoginStatus::notRegistered;
    return LoginStatus::enabled;
}

Result<void> LinuxLoginItems::registerApp() {
    if (!executable(appPath_)) return Error("the application program is missing: " + appPath_);
    if (auto allowed = installFolderRefusal(appPath_); !allowed) return allowed;
    auto entry = linuxlogin::appEntry(appPath_);
    if (!entry) return Error("the application's path cannot be used in an autostart entry: " + appPath_);
    return writeWhole(appAutostartPath(), *entry);
}

Result<void> LinuxLoginItems::unregisterApp() { return removeFile(appAutostartPath()); }

bool LinuxLoginItems::openSettings() {
    // Linux has no one place for startup programs; the folder that holds the entry is the closest.
    fs::path folder = UserManager(userBusAddress_) ? unitPath().parent_path() : autostartPath().parent_path();
    if (!Folders::make(folder)) return false;
    return QProcess::startDetached("xdg-open", {QString::fromStdString(folder.string())});
}

}  // namespace roomtrace
