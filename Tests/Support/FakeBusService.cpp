// Stand-ins for two desktop services, for tests on a private bus:
//
//   fake-bus-service <bus address> login1          org.freedesktop.login1: Inhibit hands out the write end
//                                                  of a pipe; "sleep" / "wake" on standard input emit
//                                                  PrepareForSleep(true / false)
//   fake-bus-service <bus address> notifications   org.freedesktop.Notifications: records every Notify
//   fake-bus-service <bus address> systemd1 [result]
//                                                  a user service manager: records Reload, EnableUnitFiles,
//                                                  DisableUnitFiles, StartUnit and StopUnit, and answers
//                                                  GetUnitFileState from what was enabled; every job ends
//                                                  at once with JobRemoved, a start job in `result`
//                                                  ("done" unless given), which leaves the unit's
//                                                  ActiveState "active", else "failed"
//   fake-bus-service <bus address> systemd1 run <program>
//                                                  the same, but a start runs `program` as the manager runs
//                                                  a unit of Type=notify (standard streams on /dev/null,
//                                                  NOTIFY_SOCKET set): its start job ends "done" when the
//                                                  program sends READY=1, "failed" when it ends first; the
//                                                  unit's Service properties ExecMainCode, ExecMainStatus
//                                                  and StatusText (its STATUS=) say how it ended; a stop
//                                                  sends it SIGTERM
//   fake-bus-service <bus address> watcher         org.kde.StatusNotifierWatcher with a host: records
//                                                  every RegisterStatusNotifierItem
//
// Standard output reports, one line each: "READY" once the name is owned; "INHIBIT <n> <what> <mode>"
// for the n-th lock; "RELEASED <n> <CLOCK_MONOTONIC ns>" when every copy of its descriptor is closed;
// "EMITTED <sleep|wake>"; "NOTIFY\t<app>\t<summary>\t<body>\t<sound-name>"; "<method> <arguments>" of
// the service manager; "REGISTER <argument> <sender>" of the watcher. It ends when its standard
// input closes or the bus goes away.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The handlers below share these globals without locks, because they all run on the one event loop
// that main starts.
sd_bus* bus = nullptr;
sd_event* loop = nullptr;
int locks = 0;
// Bytes read from standard input that do not yet make a whole line.
std::string input;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Standard output is usually a pipe here and so fully buffered; without the flush a waiting
    // test would not see the line.
    std::fflush(stdout);
}

// Runs when the read end of a lock's pipe reports an event, which a hang-up causes once the last
// copy of the write end is closed. The data pointer is not an address but carries the lock's
// number.
int onLockClosed(sd_event_source* source, int fd, uint32_t, void* data) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = now.tv_sec * 1000000000LL + now.tv_nsec;
    say("RELEASED " + std::to_string(reinterpret_cast<long>(data)) + " " + std::to_string(ns));
    // The source goes before its descriptor is closed. A hang-up stays ready, so a source left in
    // place would fire again on each turn of the loop.
    sd_event_source_disable_unref(source);
    ::close(fd);
    return 0;
}

int inhibit(sd_bus_message* m, void*, sd_bus_error*) {
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return -errno;
    long n = ++locks;
    // The read end stays open in this process until onLockClosed closes it. Epoll reports a
    // hang-up even though only EPOLLIN is asked for.
    sd_event_add_io(loop, nullptr, fds[0], EPOLLIN, onLockClosed, reinterpret_cast<void*>(n));
    say("INHIBIT " + std::to_string(n) + " " + what + " " + mode);
    // The message takes its own duplicate of the descriptor, so this process must close its copy
    // afterwards; otherwise the pipe would never hang up and no RELEASED line would come.
    int r = sd_bus_reply_method_return(m, "h", fds[1]);
    ::close(fds[1]);
    return r;
}

// The unprivileged flag, used on the methods of every table here, lets any caller on the bus in;
// without it sd-bus checks the sender's user or capabilities first.
const sd_bus_vtable loginVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

// Reads the arguments in the order of the signature susssasa{sv}i: five plain values, the actions,
// which are skipped, then the hints. The final timeout is left unread.
int notify(sd_bus_message* m, void*, sd_bus_error*) {
    const char *app, *icon, *summary, *body;
    uint32_t replaces;
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    if (sd_bus_message_skip(m, "as") < 0) return -EINVAL;
    std::string sound;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return -EINVAL;
    // Entering gives 0 at the end of the array, which ends the loop. Each entry must be read
    // completely before it is left, so values that are not wanted are skipped rather than ignored.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key;
        sd_bus_message_read(m, "s", &key);
        const char* value = nullptr;
        // Reading the variant as a string fails for another type, and the value is then skipped
        // like that of any other hint. Hints of urgency 1 and sound-name "bell" thus leave sound
        // as "bell"; with no sound-name the last field of the line is empty.
        if (std::strcmp(key, "sound-name") == 0 && sd_bus_message_read(m, "v", "s", &value) >= 0)
            sound = value;
        else
            sd_bus_message_skip(m, "v");
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    say(std::string("NOTIFY\t") + app + "\t" + summary + "\t" + body + "\t" + sound);
    // Every notification gets the id 1, whatever id the caller asked to replace.
    return sd_bus_reply_method_return(m, "u", 1u);
}

int serverInformation(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "ssss", "fake-notifications", "tests", "1.0", "1.2");
}

int capabilities(sd_bus_message* m, void*, sd_bus_error*) {
    // The 2 is the number of array elements that follow; it must change with the list.
    return sd_bus_reply_method_return(m, "as", 2, "body", "sound");
}

int closeNotification(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable notificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", serverInformation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", closeNotification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Unit names exactly as the callers sent them; unitFiles changes the set and unitFileState answers
// from it.
std::set<std::string> enabledUnits;

// Serves both EnableUnitFiles and DisableUnitFiles, told apart by the member name of the call. The
// boolean arguments after the names are not read, so they have no effect and are not reported.
int unitFiles(sd_bus_message* m, void*, sd_bus_error*) {
    bool enable = std::strcmp(sd_bus_message_get_member(m), "EnableUnitFiles") == 0;
    char** names = nullptr;
    if (sd_bus_message_read_strv(m, &names) < 0) return -EINVAL;
    std::string line = sd_bus_message_get_member(m);
    // The array pointer may be null when the list is empty. The caller of sd_bus_message_read_strv
    // owns each string and the array, hence the two kinds of free.
    for (char** name = names; name && *name; ++name) {
        line += std::string(" ") + *name;
        if (enable)
            enabledUnits.insert(*name);
        else
            enabledUnits.erase(*name);
        std::free(*name);
    }
    std::free(names);
    say(line);
    // The reply is true for the install information and 0 for an empty list of changes; disabling
    // has only the list. Both must match the signatures in managerVtable.
    if (enable) return sd_bus_reply_method_return(m, "ba(sss)", 1, 0);
    return sd_bus_reply_method_return(m, "a(sss)", 0);
}

// What every start job ends in, and each unit's ActiveState after its last job.
std::string startResult = "done";
std::map<std::string, std::string> activeStates;
std::uint32_t jobs = 0;

// Bus paths allow few characters, so the name is escaped: "a.service" becomes
// /org/freedesktop/systemd1/unit/a_2eservice. The property getters encode known names and compare
// paths instead of decoding the path.
std::string unitPath(const std::string& name) {
    char* path = nullptr;
    sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &path);
    std::string text = path ? path : "";
    std::free(path);
    return text;
}

// The "run" mode: the program a start runs, the one running, its pending start job and how it ended.
std::string runProgram;
// The one program tracked at a time. The unit, job and id are kept because JobRemoved is sent long
// after the StartUnit call has been answered; pending is true from the start until that signal.
struct Running {
    pid_t pid = -1;
    std::string unit, job;
    std::uint32_t id = 0;
    bool pending = false;
};
Running running;
// The code is the si_code of the child's end, and status is the exit status or the signal number,
// depending on that code. All stay zero while the program has not ended.
struct Ended {
    std::int32_t code = 0, status = 0;
    std::string said;
};
std::map<std::string, Ended> endings;
int notifyFd = -1;
std::string notifyName;

// Clearing pending first makes sure that a job ends once: a second READY=1, or the program's end
// after READY=1, finds nothing pending. Callers set the unit's ActiveState before calling.
void endJob(const char* result) {
    running.pending = false;
    sd_bus_emit_signal(bus, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "JobRemoved",
                       "uoss", running.id, running.job.c_str(), running.unit.c_str(), result);
    sd_bus_flush(bus);
}

// The program's notifications, read before its end (as the manager does), so what it said last counts.
int onNotify(sd_event_source*, int fd, uint32_t, void*) {
    char buffer[4096];
    // One call takes one datagram, which may hold several lines. If there is nothing to read after
    // all, the call returns at once instead of stalling the loop.
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return 0;
    std::string text(buffer, static_cast<std::size_t>(got));
    // For "STATUS=ok\nREADY=1" the first line feed is at 9, so the next line starts at 10; that
    // one has no line feed, so at becomes the size, 17, and the loop ends.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("STATUS=", 0) == 0) endings[running.unit].said = line.substr(7);
        if (line == "READY=1" && running.pending) {
            activeStates[running.unit] = "active";
            say("READY=1 " + running.unit);
            endJob("done");
        }
    }
    return 0;
}

int onProgramEnd(sd_event_source* source, const siginfo_t* info, void*) {
    Ended& ended = endings[running.unit];
    ended.code = info->si_code;
    ended.status = info->si_status;
    const bool clean = info->si_code == CLD_EXITED && info->si_status == 0;
    // Exit status 0 counts as a normal end only after READY=1. An exit with 0 while the start job
    // is pending gives "failed", as does any other status or a death by signal.
    activeStates[running.unit] = clean && !running.pending ? "inactive" : "failed";
    // Cleared because the child is about to be reaped, so that neither a stop nor the end of main
    // signals a number that may be reused.
    running.pid = -1;
    if (running.pending) endJob("failed");
    sd_event_source_disable_unref(source);
    return 0;
}

// Starts the program and returns at once, leaving the job pending; onNotify or onProgramEnd
// finishes it later. The records are reset before the fork so that nothing from an earlier run of
// the unit shows.
int runUnit(const std::string& name, const std::string& job, std::uint32_t id) {
    running = {-1, name, job, id, true};
    endings[name] = {};
    activeStates[name] = "activating";
    pid_t child = ::fork();
    if (child < 0) return -errno;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The signal mask survives exec, and main has blocked SIGCHLD; without this the program
        // would start with that signal blocked.
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        int null = ::open("/dev/null", O_RDWR);
        // Besides imitating the manager, this keeps the program's output out of the report lines
        // the test reads, and its reads away from the test's commands.
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::setenv("NOTIFY_SOCKET", notifyName.c_str(), 1);
        ::execl(runProgram.c_str(), runProgram.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    running.pid = child;
    // This needs SIGCHLD blocked, which main does in run mode. A program that has already ended is
    // still noticed, since it stays waitable until reaped.
    return sd_event_add_child(loop, nullptr, child, WEXITED, onProgramEnd, nullptr);
}

// Handles StartUnit and StopUnit. The reply with the job's path goes out first, so a client knows
// which job to wait for before any JobRemoved arrives.
int unitJob(sd_bus_message* m, void*, sd_bus_error*) {
    const char *name, *mode;
    if (sd_bus_message_read(m, "ss", &name, &mode) < 0) return -EINVAL;
    bool start = std::strcmp(sd_bus_message_get_member(m), "StartUnit") == 0;
    say(std::string(sd_bus_message_get_member(m)) + " " + name + " " + mode);
    std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(++jobs);
    int r = sd_bus_reply_method_return(m, "o", job.c_str());
    if (r < 0) return r;
    // In run mode a start leaves here and its job ends later. A stop only sends the signal and
    // goes on below, where its job is reported as done without waiting for the program.
    if (!runProgram.empty()) {
        if (start) return runUnit(name, job, jobs);
        if (running.pid > 0) ::kill(running.pid, SIGTERM);
    }
    std::string result = start ? startResult : "done";
    // A stop gives "inactive", a start with the result "done" gives "active", and a start with any
    // other result, such as "timeout", gives "failed".
    activeStates[name] = !start ? "inactive" : result == "done" ? "active" : "failed";
    // As the manager does, the job's end follows the reply.
    return sd_bus_emit_signal(bus, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                              "JobRemoved", "uoss", jobs, job.c_str(), name, result.c_str());
}

int getUnit(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* name;
    if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
    // A unit is known once it has had a job; enabling it alone does not make it loaded.
    if (!activeStates.count(name))
        return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.", name);
    return sd_bus_reply_method_return(m, "o", unitPath(name).c_str());
}

// Nothing is recorded, because JobRemoved is broadcast whether or not a client has subscribed.
int subscribe(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// The ActiveState of the unit whose object is asked.
int activeState(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
    for (auto& [name, state] : activeStates)
        if (unitPath(name) == path) return sd_bus_message_append(reply, "s", state.c_str());
    // Units without a job yet have an object too, since the table is registered for every path
    // below the unit prefix.
    return sd_bus_message_append(reply, "s", "inactive");
}

// No change signal is sent for these properties, so a client has to ask for the value again.
const sd_bus_vtable unitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveState", "s", activeState, 0, 0),
    SD_BUS_VTABLE_END,
};

// How the program of the unit whose object is asked ended, and what it said.
int serviceProperty(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
                    void*, sd_bus_error*) {
    // A unit that was never run answers with zeros and an empty text rather than an error.
    Ended ended;
    for (auto& [name, state] : endings)
        if (unitPath(name) == path) ended = state;
    if (std::strcmp(property, "StatusText") == 0)
        return sd_bus_message_append(reply, "s", ended.said.c_str());
    // The getter serves three properties, and the type appended must match the one declared in
    // serviceVtable: a string for StatusText, an integer for the other two.
    return sd_bus_message_append(reply, "i",
                                 std::strcmp(property, "ExecMainCode") == 0 ? ended.code : ended.status);
}

const sd_bus_vtable serviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ExecMainCode", "i", serviceProperty, 0, 0),
    SD_BUS_PROPERTY("ExecMainStatus", "i", serviceProperty, 0, 0),
    SD_BUS_PROPERTY("StatusText", "s", serviceProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

int reload(sd_bus_message* m, void*, sd_bus_error*) {
    say("Reload");
    return sd_bus_reply_method_return(m, "");
}

int unitFileState(sd_bus_message* m, void*, sd_bus_error*) {
    const char* name;
    if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
    return sd_bus_reply_method_return(m, "s", enabledUnits.count(name) ? "enabled" : "disabled");
}

// Main also compares a role's table with this one to decide whether to add the unit objects.
const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Reload", "", "", reload, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", unitFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", unitFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", unitJob, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", unitJob, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUnitFileState", "s", "s", unitFileState, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUnit", "s", "o", getUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Subscribe", "", "", subscribe, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END,
};

std::vector<std::string> trayItems;

int registerItem(sd_bus_message* m, void*, sd_bus_error*) {
    const char* item;
    if (sd_bus_message_read(m, "s", &item) < 0) return -EINVAL;
    const char* sender = sd_bus_message_get_sender(m);
    // The line reports the argument as it was sent, while the stored name and the signal use the
    // combined form: "/Item" from :1.5 is reported unchanged but listed as ":1.5/Item".
    say(std::string("REGISTER ") + item + " " + (sender ? sender : "-"));
    // An item that passes a path is known by its sender's name.
    const std::string name = item[0] == '/' && sender ? std::string(sender) + item : std::string(item);
    trayItems.push_back(name);
    int r = sd_bus_reply_method_return(m, "");
    if (r < 0) return r;
    return sd_bus_emit_signal(bus, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                              "StatusNotifierItemRegistered", "s", name.c_str());
}

int registerHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int watcherProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                    sd_bus_error*) {
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
        return sd_bus_message_append(reply, "b", 1);
    if (std::strcmp(property, "ProtocolVersion") == 0) return sd_bus_message_append(reply, "i", 0);
    // Reached for RegisteredStatusNotifierItems. The array is opened and closed by hand because
    // its length is known only at run time; after a failure the remaining steps are skipped and
    // the error is returned.
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& item : trayItems)
        if (r >= 0) r = sd_bus_message_append(reply, "s", item.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

const sd_bus_vtable watcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", registerHost, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", watcherProperty, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", watcherProperty, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", watcherProperty, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_SIGNAL("StatusNotifierHostUnregistered", "", 0),
    SD_BUS_VTABLE_END,
};

void command(const std::string& line) {
    if (line == "sleep" || line == "wake") {
        sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", line == "sleep" ? 1 : 0);
        // The signal is pushed out before EMITTED is reported, so a test that reads that line
        // knows the signal has left this process. Lines other than the two commands are ignored.
        sd_bus_flush(bus);
        say("EMITTED " + line);
    }
}

int onInput(sd_event_source*, int fd, uint32_t, void*) {
    char buffer[256];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // The end of input, or a read error, stops the loop, and main then cleans up.
    if (got <= 0) return sd_event_exit(loop, 0);
    input.append(buffer, got);
    // A read may end in the middle of a line: "sle" waits in input until "ep\n" completes it. One
    // read may also bring several commands, which run in order.
    for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
        command(input.substr(0, nl));
        input.erase(0, nl + 1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Accepted are a role alone, systemd1 with a start result, and systemd1 with "run" and a
    // program; extra arguments for another role end in the usage message.
    const bool manager = argc >= 3 && std::strcmp(argv[2], "systemd1") == 0;
    const bool run = manager && argc == 5 && std::strcmp(argv[3], "run") == 0;
    if (argc != 3 && !(manager && argc == 4) && !run) {
        std::fprintf(stderr,
                     "usage: fake-bus-service <bus address> login1|notifications|systemd1|watcher "
                     "[start result | run <program>]\n");
        return 2;
    }
    if (run)
        runProgram = argv[4];
    else if (argc == 4)
        startResult = argv[3];
    struct Role {
        const char *name, *path, *interface, *busName;
        const sd_bus_vtable* vtable;
    } roles[] = {
        {"login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "org.freedesktop.login1",
         loginVtable},
        {"notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
         "org.freedesktop.Notifications", notificationsVtable},
        {"systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
         "org.freedesktop.systemd1", managerVtable},
        {"watcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
         "org.kde.StatusNotifierWatcher", watcherVtable},
    };
    const Role* role = nullptr;
    for (auto& candidate : roles)
        if (std::strcmp(argv[2], candidate.name) == 0) role = &candidate;
    if (!role) return 2;
    // The connection is made to the given address rather than to the default bus. Being a bus
    // client makes sd-bus say Hello and get a unique name, which requesting a well-known name
    // needs.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        std::fprintf(stderr, "fake-bus-service: cannot connect to %s\n", argv[1]);
        return 1;
    }
    sd_event_default(&loop);
    sd_bus_attach_event(bus, loop, 0);
    // The bus going away ends the service too, so that it never outlives its test.
    sd_bus_set_exit_on_disconnect(bus, 1);
    // From here r keeps the first failure: each later step runs only while r is not negative, and
    // one place below reports the error.
    int r = sd_bus_add_object_vtable(bus, nullptr, role->path, role->interface, role->vtable, nullptr);
    // A fallback table answers for every path below the prefix, so units need not be registered
    // one by one; the getters find the unit from the path.
    if (r >= 0 && role->vtable == managerVtable)
        r = sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/systemd1/unit",
                                       "org.freedesktop.systemd1.Unit", unitVtable, nullptr, nullptr);
    if (r >= 0 && role->vtable == managerVtable)
        r = sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/systemd1/unit",
                                       "org.freedesktop.systemd1.Service", serviceVtable, nullptr, nullptr);
    if (r >= 0 && run) {
        // Children's ends come to the loop; the notification socket is an abstract name of this process.
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        // Must come before the first start, because sd_event_add_child refuses to work while
        // SIGCHLD is not blocked.
        sigprocmask(SIG_BLOCK, &child, nullptr);
        notifyName = "@fake-notify-" + std::to_string(::getpid());
        notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The first byte of sun_path stays zero, which marks an abstract name, and the text after
        // '@' follows it. Such names have no terminator, so the length must be exact:
        // "@fake-notify-42" has 15 characters, giving the zero byte and 14 more.
        std::memcpy(address.sun_path + 1, notifyName.c_str() + 1, notifyName.size() - 1);
        sd_event_source* notifySource = nullptr;
        if (::bind(notifyFd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifyName.size())) < 0)
            r = -errno;
        if (r >= 0) r = sd_event_add_io(loop, &notifySource, notifyFd, EPOLLIN, onNotify, nullptr);
        // Child ends keep the normal priority, so when both are ready the waiting datagrams are
        // handled first. A program that sends READY=1 and exits at once therefore still gets its
        // start job "done".
        if (r >= 0) r = sd_event_source_set_priority(notifySource, SD_EVENT_PRIORITY_IMPORTANT);
    }
    // The name comes last, so whoever sees it owned finds the objects in place. With no flags the
    // request fails if another connection already owns the name.
    if (r >= 0) r = sd_bus_request_name(bus, role->busName, 0);
    if (r < 0) {
        std::fprintf(stderr, "fake-bus-service: %s\n", std::strerror(-r));
        return 1;
    }
    sd_event_add_io(loop, nullptr, 0, EPOLLIN, onInput, nullptr);
    say("READY");
    sd_event_loop(loop);
    // The program is signalled but not waited for, as the loop that would reap it has ended.
    if (running.pid > 0) ::kill(running.pid, SIGTERM);
    sd_bus_flush_close_unref(bus);
    sd_event_unref(loop);
    return 0;
}
