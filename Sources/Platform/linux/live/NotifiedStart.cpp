#include "Platform/linux/live/NotifiedStart.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "UniqueFd.hpp"

extern char** environ;

namespace roomtrace::notifiedstart {

namespace {

namespace fs = std::filesystem;

// A datagram socket bound in a folder of its own (mode 0700, made by mkdtemp), so that no other user can
// send to it; both go when the start has been answered.
class NotifySocket {
  public:
    NotifySocket() {
        std::vector<fs::path> places;
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
            places.emplace_back(runtime);
        std::error_code ec;
        if (fs::path temporary = fs::temp_directory_path(ec); !ec) places.push_back(temporary);
        places.emplace_back("/tmp");
        for (const auto& place : places)
            if (bindIn(place)) return;
    }
    ~NotifySocket() {
        if (folder_.empty()) return;
        std::error_code ec;
        fs::remove(path_, ec);
        fs::remove(folder_, ec);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    explicit operator bool() const { return bool(fd_); }

  private:
    bool bindIn(const fs::path& place) {
        std::string folder = (place / "stagewarden-start-XXXXXX").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = folder + "/notify";
        if (path.size() >= sizeof address.sun_path) return false;
        if (!::mkdtemp(folder.data())) return false;
        folder_ = folder;
        path_ = folder + "/notify";
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int on = 1;
        // Credentials are asked for before anyone can send, so that every datagram carries them.
        if (fd_ && ::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
            ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        fd_.reset();
        std::error_code ec;
        fs::remove(folder_, ec);
        folder_.clear();
        path_.clear();
        return false;
    }

    UniqueFd fd_;
    std::string folder_, path_;
};

// What the starter and the program write to the caller, one whole record per write (shorter than a
// pipe's atomic size).
struct Report {
    enum Kind : int { started, forkFailed, execFailed, ended } kind;
    int value;
};

void send(int fd, Report::Kind kind, int value) {
    Report report{kind, value};
    ssize_t put;
    do put = ::write(fd, &report, sizeof report);
    while (put < 0 && errno == EINTR);
}

// The caller's environment for the program, with our socket as NOTIFY_SOCKET (one the caller was given by
// its own manager is not the program's to answer). Made before the fork: the child may not allocate.
struct Environment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;

    explicit Environment(const std::string& socket) {
        for (char** entry = environ; entry && *entry; ++entry)
            if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) entries.emplace_back(*entry);
        entries.push_back("NOTIFY_SOCKET=" + socket);
        for (auto& entry : entries) pointers.push_back(entry.data());
        pointers.push_back(nullptr);
    }
};

// The program itself, in the starter's new session. Only async-signal-safe calls from here on.
[[noreturn]] void runProgram(const char* program, const char* folder, char** envp, int reportFd) {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    if (::chdir(folder) < 0 && ::chdir("/") < 0) {
        // Any folder will do for a program that finds its own by its environment.
    }
    char* argv[] = {const_cast<char*>(program), nullptr};
    ::execve(program, argv, envp);
    send(reportFd, Report::execFailed, errno);
    ::_exit(127);
}

// The starter: the program's parent until the caller has its answer, so that the program's pid cannot
// pass to another process meanwhile and its end is seen with its status. Told to keep it ('k', or the
// caller gone), it ends and leaves the program to the system; told to stop it ('s'), it sends SIGTERM first.
[[noreturn]] void runStarter(const char* program, const char* folder, char** envp, int reportFd,
                             int releaseFd) {
    ::setsid();
    ::signal(SIGCHLD, SIG_DFL);
    pid_t child = ::fork();
    if (child < 0) {
        send(reportFd, Report::forkFailed, errno);
        ::_exit(1);
    }
    if (child == 0) {
        ::close(releaseFd);
        runProgram(program, folder, envp, reportFd);
    }
    send(reportFd, Report::started, child);
    int childFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    for (;;) {
        pollfd watched[2] = {{releaseFd, POLLIN, 0}, {childFd, POLLIN, 0}};
        // Without a pidfd (a kernel before 5.3), the child's end is looked for every 20 ms.
        int r = ::poll(watched, childFd >= 0 ? 2 : 1, childFd >= 0 ? -1 : 20);
        if (r < 0 && errno != EINTR) ::_exit(1);
        int status = 0;
        pid_t gone = ::waitpid(child, &status, WNOHANG);
        if (gone == child) {
            send(reportFd, Report::ended, status);
            ::_exit(0);
        }
        if (watched[0].revents) {
            char order = 0;
            if (::read(releaseFd, &order, 1) == 1 && order == 's') ::kill(child, SIGTERM);
            ::_exit(0);
        }
    }
}

// Reads every datagram waiting on the socket; what the program itself sent goes into `outcome`, READY=1
// as `ready`.
void readNotifications(int fd, pid_t program, Outcome& outcome, bool& ready) {
    for (;;) {
        char buffer[4096];
        iovec part{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 16)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;
        std::optional<ucred> sender;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                sender = credentials;
            } else if (c->cmsg_type == SCM_RIGHTS) {
                // Descriptors sent along are not ours to keep.
                std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int passed;
                    std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                    ::close(passed);
                }
            }
        }
        if (!sender || sender->pid != program || (message.msg_flags & MSG_TRUNC)) continue;
        std::string_view text(buffer, static_cast<std::size_t>(got));
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            if (line == "READY=1") ready = true;
            if (line.starts_with("STATUS=")) outcome.said = line.substr(7);
        }
    }
}

// Reads one record of the starter's, which is there to read; absent when it ended without one.
std::optional<Report> readReport(int fd) {
    Report got{};
    ssize_t n;
    do n = ::read(fd, &got, sizeof got);
    while (n < 0 && errno == EINTR);
    if (n != sizeof got) return std::nullopt;
    return got;
}

}  // namespace

struct Start::State {
    EventLoop& loop;
    NotifySocket socket;
    UniqueFd report, release;
    pid_t starter = -1;
    // The program, once the starter has said it runs.
    pid_t child = 0;
    Outcome outcome;
    bool ready = false;
    int execError = 0;
    std::function<void(Outcome)> done;
    std::unique_ptr<EventLoop::Handle> reportWatch, socketWatch;
    std::unique_ptr<Scheduler::Timer> deadline;

    explicit State(EventLoop& loop) : loop(loop) {}

    // Ends the starter with its order for the program ('k' keep, 's' stop).
    void tellStarter(char order) {
        if (!release) return;
        ssize_t put;
        do put = ::send(release.get(), &order, 1, MSG_NOSIGNAL);
        while (put < 0 && errno == EINTR);
        release.reset();
        while (::waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // The answer, once: the watches end here, and the handler may let go of the start.
    void finish(char order, Outcome result) {
        reportWatch.reset();
        socketWatch.reset();
        deadline.reset();
        tellStarter(order);
        if (auto handler = std::exchange(done, nullptr)) handler(std::move(result));
    }

    void notified() {
        readNotifications(socket.fd(), child, outcome, ready);
        if (ready) finish('k', {Outcome::Kind::ready, 0, 0, {}});
    }

    void reported() {
        auto got = readReport(report.get());
        if (!got) return finish('s', {Outcome::Kind::lost, 0, 0, {}});
        if (!child) {
            if (got->kind != Report::started)
                return finish('s', {Outcome::Kind::notStarted, got->value, 0, {}});
            child = got->value;
            // Its datagrams are believed by its pid, so they are read from now on, those it sent before
            // its pid was known too.
            socketWatch = loop.watchReadable(socket.fd(), [this] { notified(); });
            return notified();
        }
        if (got->kind == Report::execFailed) {
            execError = got->value;
            return;
        }
        // What it said counts before its end: whatever it sent was queued before its end was reported.
        readNotifications(socket.fd(), child, outcome, ready);
        if (ready) return finish('k', {Outcome::Kind::ready, 0, 0, {}});
        if (execError) return finish('k', {Outcome::Kind::notStarted, execError, 0, {}});
        Outcome ended = outcome;
        ended.kind = Outcome::Kind::ended;
        ended.waitStatus = got->value;
        finish('k', ended);
    }

    void timedOut() {
        if (!child) return finish('s', {Outcome::Kind::lost, 0, 0, {}});
        readNotifications(socket.fd(), child, outcome, ready);
        if (ready) return finish('k', {Outcome::Kind::ready, 0, 0, {}});
        finish('s', {Outcome::Kind::silent, 0, 0, outcome.said});
    }
};

Start::Start(EventLoop& loop, const std::string& program, const std::string& folder,
             std::chrono::milliseconds limit, std::function<void(Outcome)> done)
    : state_(std::make_unique<State>(loop)) {
    State& s = *state_;
    s.done = std::move(done);
    // A failure to begin is told from the loop too, as every other answer is.
    auto failed = [&s](int error) {
        s.deadline = s.loop.later(0, [&s, error] {
            s.finish('k', {Outcome::Kind::notStarted, error, 0, {}});
        });
    };
    if (!s.socket) {
        failed(errno);
        return;
    }
    Environment environment(s.socket.path());
    PipeEnds report = PipeEnds::make();
    if (!report.read) {
        failed(errno);
        return;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        failed(errno);
        return;
    }
    // A socket, not a pipe: an order sent to a starter that has just ended must not raise SIGPIPE here.
    UniqueFd release(ends[0]), starterRelease(ends[1]);
    s.starter = ::fork();
    if (s.starter < 0) {
        failed(errno);
        return;
    }
    if (s.starter == 0) {
        ::close(report.read.get());
        ::close(release.get());
        runStarter(program.c_str(), folder.c_str(), environment.pointers.data(), report.write.get(),
                   starterRelease.get());
    }
    report.write.reset();
    starterRelease.reset();
    s.report = std::move(report.read);
    s.release = std::move(release);
    s.reportWatch = s.loop.watchReadable(s.report.get(), [&s] { s.reported(); });
    s.deadline = s.loop.later(std::chrono::duration<double>(limit).count(), [&s] { s.timedOut(); });
}

Start::~Start() {
    // Gone before the answer: the program, if it runs, is left to run as the entry will run it.
    state_->done = nullptr;
    state_->finish('k', {});
}

}  // namespace roomtrace::notifiedstart
