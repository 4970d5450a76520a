// Stands in for the background agent when a test registers it to start at login: it notes that it ran,
// its arguments and its session (detached from whoever started it, it has one of its own) in
// $HOME/agent-started, then ends. Given NOTIFY_SOCKET, it says READY=1 there before it ends, as the agent
// does once it records; with FAKE_AGENT_FORGED_READY set, a child of its own says READY=1 instead, and the
// stand-in itself says STATUS=<that variable's value> and exits 1, as an agent that cannot run does.

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void notify(const std::string& text) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (!socketPath || !*socketPath) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(socketPath);
    if (length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, socketPath, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    if (!home) return 1;
    {
        std::ofstream out(std::string(home) + "/agent-started", std::ios::app);
        out << "pid " << ::getpid() << " session " << ::getsid(0) << " args";
        for (int i = 1; i < argc; ++i) out << " " << argv[i];
        out << "\n";
    }
    if (const char* reason = std::getenv("FAKE_AGENT_FORGED_READY")) {
        pid_t child = ::fork();
        if (child == 0) {
            notify("READY=1");
            ::_exit(0);
        }
        if (child > 0) ::waitpid(child, nullptr, 0);
        notify(std::string("STATUS=") + reason);
        return 1;
    }
    notify("READY=1");
    return 0;
}
