// A session bus that has stopped answering, for tests of what a program does with one:
//
//   silent-bus <socket path>          takes every connection and never says a word, not even to the greeting
//   silent-bus <socket path> greets   completes the greeting (any mechanism is accepted), then never answers
//
// It prints "READY" once it listens and "ACCEPTED" for each connection it takes, reads and drops whatever its
// clients send, and keeps their connections open until its standard input closes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Client {
    int fd;
    bool greeting;  // still in the greeting, which is lines ended by CR LF
    std::string pending;
};

// One line of the greeting from the client, and the answer a bus would give.
std::string answer(std::string line) {
    if (!line.empty() && line[0] == '\0') line.erase(0, 1);
    if (line.rfind("AUTH", 0) == 0) {
        // A mechanism named with its data is accepted at once; named alone, its data is asked for.
        const bool withData = line.find(' ', 5) != std::string::npos;
        if (line == "AUTH") return "REJECTED EXTERNAL ANONYMOUS\r\n";
        return withData ? "OK 0123456789abcdef0123456789abcdef\r\n" : "DATA\r\n";
    }
    if (line.rfind("DATA", 0) == 0) return "OK 0123456789abcdef0123456789abcdef\r\n";
    if (line == "NEGOTIATE_UNIX_FD") return "AGREE_UNIX_FD\r\n";
    if (line == "CANCEL") return "REJECTED EXTERNAL ANONYMOUS\r\n";
    return "";
}

void read(Client& client, bool greets) {
    char bytes[4096];
    const ssize_t got = ::read(client.fd, bytes, sizeof bytes);
    if (got <= 0) {
        ::close(client.fd);
        client.fd = -1;
        return;
    }
    if (!greets || !client.greeting) return;
    client.pending.append(bytes, std::size_t(got));
    std::size_t end;
    while (client.greeting && (end = client.pending.find("\r\n")) != std::string::npos) {
        const std::string line = client.pending.substr(0, end);
        client.pending.erase(0, end + 2);
        if (line == "BEGIN") {
            client.greeting = false;
            break;
        }
        const std::string reply = answer(line);
        if (!reply.empty()) [[maybe_unused]]
            auto sent = ::send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "greets") != 0)) {
        std::fprintf(stderr, "usage: silent-bus <socket path> [greets]\n");
        return 2;
    }
    const bool greets = argc == 3;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || std::strlen(argv[1]) >= sizeof address.sun_path) return 1;
    std::strcpy(address.sun_path, argv[1]);
    ::unlink(argv[1]);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("silent-bus");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    std::vector<Client> clients;
    while (true) {
        std::vector<pollfd> watched{{0, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const Client& c : clients) watched.push_back({c.fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents) {
            char byte;
            if (::read(0, &byte, 1) <= 0) break;
        }
        if (watched[1].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.push_back({fd, true, {}});
                std::printf("ACCEPTED\n");
                std::fflush(stdout);
            }
        }
        // Only the clients this poll watched; one accepted just now is read on the next round.
        for (std::size_t i = 0; i + 2 < watched.size(); ++i)
            if (watched[i + 2].revents) read(clients[i], greets);
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
    ::unlink(argv[1]);
    return 0;
}
