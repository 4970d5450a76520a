/*
 * Runs helper programs beside a test and talks to them line by line over pipes. The constructor
 * spawns the program and keeps its own pipe ends, readLine assembles lines from the output, and
 * finish closes the input and reaps the child. pid_ is the shared state: it is positive from a
 * successful spawn until the child is reaped. PrivateBus builds on this by writing a bus
 * configuration, running dbus-daemon as such a child and taking its first output line as the
 * address.
 */
#include "Support/ChildProcess.hpp"

#include "Support/RunProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "Support/Spawn.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::test {

using namespace std::chrono;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    PipeEnds inPipe = PipeEnds::make(), outPipe = PipeEnds::make();
    if (!inPipe.read || !outPipe.read) return;
    // This holds for the whole test process: writing to a child that has already ended then fails
    // with EPIPE instead of killing the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    SpawnSetup setup{.inputFd = inPipe.read.get(), .outputFd = outPipe.write.get(), .dieSignal = SIGTERM};
    for (const auto& [name, value] : env) setup.environment.push_back(name + "=" + value);
    pid_t pid = spawn(argText, setup);
    if (pid < 0) return;
    pid_ = pid;
    // Only the parent's ends are kept. The child's ends go with the locals, so the output reaches
    // its end once the child is gone.
    in_ = std::move(inPipe.write);
    out_ = std::move(outPipe.read);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // -1 can also mean death by a signal, after which pid_ is already -1; only a child still
        // not reaped is killed.
        if (finish(seconds(5)) == -1 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
}

std::optional<std::string> ChildProcess::readLine(milliseconds timeout) {
    // One deadline covers the whole call, so partial lines and interrupted waits do not extend it.
    auto deadline = steady_clock::now() + timeout;
    while (true) {
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (!out_) return std::nullopt;
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        pollfd fd{out_.get(), POLLIN, 0};
        // A negative timeout would make poll wait forever; 0 still looks once, which tryReadLine
        // relies on.
        int r = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buffer[4096];
        ssize_t got = ::read(out_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Later calls then return at once. Text left without a line feed stays in buffered_
            // and is not returned.
            out_.reset();
            continue;
        }
        buffered_.append(buffer, got);
    }
}

void ChildProcess::writeLine(const std::string& line) {
    if (!in_) return;
    std::string text = line + "\n";
    [[maybe_unused]] auto put = ::write(in_.get(), text.data(), text.size());
}

int ChildProcess::finish(milliseconds timeout) {
    in_.reset();
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t ended = 0;
    waitUntil([&] { return (ended = ::waitpid(pid_, &status, WNOHANG)) != 0; }, timeout);
    if (ended != pid_) return -1;
    // The number may be reused once reaped, so the destructor must not signal it again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivateBus::PrivateBus(const std::filesystem::path& folder, const Options& options) {
    std::filesystem::create_directories(folder);
    auto config = folder / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << (folder / "bus").string() << "</listen>\n"
        << (options.systemServices ? "  <standard_session_servicedirs/>\n" : "")
        << "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
        << (options.runThrough.empty() ? "" : "    <allow user=\"*\"/>\n")
        << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    // With runThrough {"runuser", "-u", "other", "--"} the program is runuser and the daemon's
    // command becomes its last arguments; with none, the program is dbus-daemon itself.
    std::vector<std::string> command = options.runThrough;
    command.insert(command.end(),
                   {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
    daemon_.emplace(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                    options.env);
    // The daemon prints its address once it listens.
    if (auto line = daemon_->readLine(seconds(10))) address_ = *line;
}

std::string supportProgram(const std::string& name) {
    return builtProgram(std::string(ROOMTRACE_SUPPORT_BIN) + "/" + name);
}

}  // namespace roomtrace::test
