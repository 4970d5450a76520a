/*
 * Runs programs for the tests and collects what they print, with lookups for built and installed
 * programs beside it. The core is `runProcess`: it prepares environment and arguments, forks, then
 * serves input and both outputs from one poll loop until the outputs close, and only then reaps
 * the child. `installedProgram` goes through it to ask a shell, while `processEnded` reads /proc
 * and so works for processes that are not children.
 */
#include "Support/RunProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "UniqueFd.hpp"

extern char** environ;

namespace roomtrace::test {

std::string builtProgram(const std::string& path) {
    // A test that starts a program its own target was built without would otherwise wait for an answer
    // that never comes; it fails at once and names the target to build.
    if (::access(path.c_str(), X_OK) != 0)
        throw std::runtime_error("the test needs " + path + ", which was not built (build its target, " +
                                 path.substr(path.rfind('/') + 1) + ", or the whole tree)");
    return path;
}

std::string bundleProgram(const std::string& name) { return builtProgram(std::string(ROOMTRACE_BUNDLE_BIN) + "/" + name); }

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // An inherited entry that `env` replaces is dropped, so no name appears twice: with FOO in
        // `env`, "FOO=old" goes and "FOO=new" is added below.
        if (eq != std::string::npos && env.count(entry.substr(0, eq))) continue;
        entries.push_back(entry);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    return entries;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input) {
    ProcessResult result;
    PipeEnds inPipe = PipeEnds::make(), outPipe = PipeEnds::make(), errPipe = PipeEnds::make();
    if (!inPipe.read || !outPipe.read || !errPipe.read) return result;
    // Writing to a child that has closed its input would otherwise kill the test with SIGPIPE;
    // ignored, the write fails and the loop handles it. The setting stays for the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> envText = environmentWith(env);
    std::vector<char*> envp;
    // These pointers lead into `envText`, which must not change until execve has run.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inPipe.read.get(), 0);
        ::dup2(outPipe.write.get(), 1);
        ::dup2(errPipe.write.get(), 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // While this process held a write end of the output pipes, reading them would never reach end
    // of file.
    inPipe.read.reset();
    outPipe.write.reset();
    errPipe.write.reset();
    std::size_t written = 0;
    // With no input the pipe closes at once, so a child that reads gets end of file rather than
    // waiting.
    if (input.empty()) inPipe.write.reset();
    bool inOpen = !input.empty();
    bool outOpen = true, errOpen = true;
    char buffer[65536];
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) fds[outIdx = n++] = {outPipe.read.get(), POLLIN, 0};
        if (errOpen) fds[errIdx = n++] = {errPipe.read.get(), POLLIN, 0};
        if (inOpen) fds[inIdx = n++] = {inPipe.write.get(), POLLOUT, 0};
        // An interrupted poll leaves every `revents` at 0, so the steps below do nothing and the
        // loop polls again.
        if (::poll(fds, n, -1) < 0 && errno != EINTR) break;
        auto drain = [&](int idx, int fd, std::string& into, bool& open) {
            // Any event counts, not just POLLIN: a hangup has to reach the read that returns 0 and
            // closes the stream.
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0)
                into.append(buffer, got);
            else if (got == 0 || errno != EINTR)
                open = false;
        };
        drain(outIdx, outPipe.read.get(), result.out, outOpen);
        drain(errIdx, errPipe.read.get(), result.err, errOpen);
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t put = ::write(inPipe.write.get(), input.data() + written, input.size() - written);
            if (put > 0) written += put;
            // A failed write means the child takes no more input; its output is still collected.
            if (put < 0 || written == input.size()) {
                inPipe.write.reset();
                inOpen = false;
            }
        }
    }
    // The child may wait for its input's end; every end is closed before waiting for it.
    inPipe.write.reset();
    outPipe.read.reset();
    errPipe.read.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string installedProgram(const std::string& program) {
    // The name travels as `$0`, so the shell never parses it as code.
    auto found = runProcess("/bin/sh", {"-c", "command -v \"$0\"", program});
    return found.status == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
}

bool processEnded(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the name in parentheses, which may hold anything, ") " included.
    auto state = text.rfind(") ");
    return !stat || state == std::string::npos || text.compare(state + 2, 1, "Z") == 0;
}

}  // namespace roomtrace::test
