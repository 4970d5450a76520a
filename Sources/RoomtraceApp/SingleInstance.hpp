#pragma once

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Result.hpp"
#include "UniqueFd.hpp"

class QLocalServer;

namespace roomtrace {

// One tray application per user. The first copy holds a lock in the user's private runtime folder and
// listens on a socket beside it; a later start hands its request (open the panel) to that copy and
// ends. The lock goes with the process however it ends, so a socket left by a killed copy is only
// stale, and the next start takes its place; a copy that ends in order removes both files (and the
// folder under /tmp it made, when nothing else is in it).
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* lockName = "stagewarden.lock";
    static constexpr const char* socketName = "stagewarden.socket";
    static constexpr std::chrono::milliseconds defaultWait{15'000};

    // What a start found: either of these; the error says why neither happened.
    struct Claim {
        // This is the first copy: the lock is held for as long as the object lives.
        std::unique_ptr<SingleInstance> first;
        // Another copy has been asked to open its panel.
        bool handedOver = false;
    };

    // The folder for the lock and socket: XDG_RUNTIME_DIR when it is a folder of this user that no one
    // else may enter, else a folder of its own under /tmp made the same way; the reason when no such
    // folder can be had.
    static Result<std::filesystem::path> folder();

    // Takes the lock, or asks the copy that holds it to open its panel. A copy that is still starting
    // is waited for, up to `wait` in all; one that ends meanwhile leaves the lock to this start (the
    // lock then held is always on the file at the path, never on one an ending copy removed).
    // `opened` is called each time the file has been opened and is not yet locked (where a copy that
    // ends may remove it: tests end one there).
    static Result<Claim> claim(const std::filesystem::path& folder,
                               std::chrono::milliseconds wait = defaultWait,
                               const std::function<void()>& opened = {});

    ~SingleInstance() override;

    // Listens for later starts (needs the application object); false when the socket cannot be made.
    bool listen();
    // Stops listening, while the application object still exists. The lock stays until this object
    // goes, so a later start waits for this copy to finish ending.
    void close();

  signals:
    // A later start asked for the panel.
    void panelRequested();

  private:
    SingleInstance(std::filesystem::path folder, UniqueFd lock);
    void serve();

    std::filesystem::path folder_;
    UniqueFd lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace roomtrace
