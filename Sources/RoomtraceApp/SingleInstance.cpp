#include "SingleInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace roomtrace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* request = "panel\n";
constexpr const char* answer = "ok\n";

// A folder this user owns and no one else may enter or change; a link is not followed.
bool isPrivateFolder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 077) == 0;
}

// The user id at the other end of a connected local socket.
std::optional<uid_t> peerUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials.uid;
}

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Asks the copy listening on the socket to open its panel; true once it said it did. False when no copy
// of this user listens there (yet, or any more) or it did not answer by the deadline.
bool askForPanel(const fs::path& socket, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, socket.c_str());
    const UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd) return false;
    const int fd = socketFd.get();
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        peerUser(fd) == ::getuid() &&
        ::send(fd, request, std::strlen(request), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(std::strlen(request))) {
        std::string got;
        pollfd wait{fd, POLLIN, 0};
        while (got.size() < std::strlen(answer) && ::poll(&wait, 1, remainingMs(deadline)) == 1) {
            char bytes[8];
            ssize_t n = ::read(fd, bytes, sizeof bytes);
            if (n <= 0) break;
            got.append(bytes, static_cast<std::size_t>(n));
        }
        answered = got == answer;
    }
    return answered;
}

// The folder of this user's own under /tmp, for a session without a usable runtime folder.
fs::path ownFolder() { return fs::path("/tmp") / ("stagewarden-" + std::to_string(::getuid())); }

// Makes the own folder (or finds it made) and checks that it is nobody else's.
Result<fs::path> makeOwnFolder() {
    const fs::path own = ownFolder();
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::fromErrno("cannot make " + own.string());
    if (!isPrivateFolder(own)) return Error(own.string() + " is not a private folder of this user");
    return own;
}

// Whether the open descriptor is still the file at `path`: a copy that ended may have removed the file
// after this start opened it, and a lock on a removed file keeps no one out.
bool stillAt(int fd, const fs::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

Result<fs::path> SingleInstance::folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        if (isPrivateFolder(runtime)) return fs::path(runtime);
    }
    return makeOwnFolder();
}

Result<SingleInstance::Claim> SingleInstance::claim(const fs::path& folder, std::chrono::milliseconds wait,
                                                    const std::function<void()>& opened) {
    const auto deadline = Clock::now() + wait;
    const fs::path lock = folder / lockName;
    Claim claim;
    while (true) {
        UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        // The own folder goes when the last copy ends; one that ended just now may have taken it away.
        if (!fd && errno == ENOENT && folder == ownFolder()) {
            if (auto made = makeOwnFolder(); !made) return made.error();
            if (remainingMs(deadline) == 0) return Error::fromErrno("cannot open " + lock.string(), ENOENT);
            continue;
        }
        if (!fd) return Error::fromErrno("cannot open " + lock.string());
        if (opened) opened();
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // A copy that ended removed the file it held, perhaps after this start opened it: only the
            // file at the path counts, so another round opens that one.
            if (!stillAt(fd.get(), lock)) {
                if (remainingMs(deadline) == 0) return Error("cannot keep hold of " + lock.string());
                continue;
            }
            claim.first.reset(new SingleInstance(folder, std::move(fd)));
            return claim;
        }
        fd.reset();
        // Another copy holds the lock: it takes the request once it listens; if it ends first, the
        // lock is free on the next round.
        if (askForPanel(folder / socketName, deadline)) {
            claim.handedOver = true;
            return claim;
        }
        if (remainingMs(deadline) == 0) return Error("Stagewarden is already running but does not answer");
        ::poll(nullptr, 0, std::min(50, remainingMs(deadline)));
    }
}

SingleInstance::SingleInstance(fs::path folder, UniqueFd lock)
    : folder_(std::move(folder)), lock_(std::move(lock)) {}

SingleInstance::~SingleInstance() {
    // The socket goes first, so that no later start connects to a copy that is ending.
    close();
    // Nothing is left behind: the file goes while the lock is still held, so it is this copy's own (a
    // later start that opened it before checks that it is still at the path); the own folder under /tmp
    // goes with it when nothing else is in it.
    const fs::path lock = folder_ / lockName;
    if (lock_ && stillAt(lock_.get(), lock)) ::unlink(lock.c_str());
    lock_.reset();
    if (folder_ == ownFolder()) ::rmdir(folder_.c_str());
}

void SingleInstance::close() { server_.reset(); }

bool SingleInstance::listen() {
    const QString path = QString::fromStdString((folder_ / socketName).string());
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Holding the lock, whatever is there is left by a copy that is gone.
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) {
        server_.reset();
        return false;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::serve);
    return true;
}

void SingleInstance::serve() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Only this user's own programs are heard.
        if (peerUser(static_cast<int>(socket->socketDescriptor())) != ::getuid()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A request is one short line; anything longer is not one.
            if (!socket->canReadLine() && socket->bytesAvailable() < 64) return;
            if (socket->readLine(64) != request) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            emit panelRequested();
            socket->write(answer);
            socket->disconnectFromServer();
        });
    }
}

}  // namespace roomtrace
