#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Scheduler.hpp"
#include "Platform/UpdateFeed.hpp"

namespace roomtrace {

// The channels besides the default one that this installation takes updates from: "owner" in owner
// mode, none otherwise.
namespace UpdateChannels {
std::set<std::string> allowedChannels(bool ownerStudio);
}

// What one check found.
struct UpdateCheck {
    enum class Kind { noFeed, upToDate, newer, failed };
    Kind kind = Kind::noFeed;
    // The newer release (`newer`).
    std::optional<UpdateItem> item;
    // Why the feed could not be read (`failed`).
    std::string error;

    bool operator==(const UpdateCheck&) const = default;

    // The sentence shown to the user; a newer release's link is named only when it is a web address.
    std::string text(const std::string& current) const;
};

// Checks the maker's feed for a newer release: by itself once a day (every hour in owner mode) and when
// the user asks. A newer release is only offered as a link to its download page; nothing is downloaded
// or run.
class Updater : public QObject {
    Q_OBJECT

  public:
    // Said in place of the update site's name when no feed is set.
    static constexpr const char* checksOffText =
        "Update checks are off: no update feed is set, so it asks no one whether a newer version is out.";
    // The settings key of the feed address; no address means no checks.
    static constexpr const char* feedKey = "updateFeed";
    static constexpr int dailySeconds = 86'400;
    static constexpr int ownerSeconds = 3'600;

    // `feedAddress` empty: no feed. The automatic checks are timed on `scheduler`, which must outlive the
    // updater.
    Updater(Scheduler& scheduler, std::shared_ptr<UpdateFeed> feed, std::string feedAddress,
            std::string currentVersion, bool ownerStudio, QObject* parent = nullptr);

    // Starts the automatic checks (the first one after one interval).
    void start();
    // A check now; `userInitiated` says whether the user asked for it.
    void checkNow(bool userInitiated = true);
    int intervalSeconds() const;

    // The newest item newer than `current` on the default or an allowed channel.
    static std::optional<UpdateItem> newest(const std::vector<UpdateItem>& items, const std::string& current,
                                            const std::set<std::string>& channels);
    // Compares dotted version numbers part by part as numbers ("1.10" is newer than "1.9").
    static int compareVersions(const std::string& a, const std::string& b);
    // The host of the update site, named in the welcome window; absent when no feed is set.
    static std::optional<std::string> updateHost(const std::string& feedAddress);
    // The help text of the panel's "Updates" button: the update site it asks, or that checks are off.
    static std::string checkTip(const std::optional<std::string>& updateHost);
    // An http or https address with a host: the only links offered or opened.
    static bool isWebLink(const std::string& link);

    const std::string& currentVersion() const { return current_; }
    // The host of the feed this updater reads; absent when no feed is set.
    std::optional<std::string> host() const { return updateHost(address_); }

  signals:
    void checked(const roomtrace::UpdateCheck& result, bool userInitiated);

  private:
    std::shared_ptr<UpdateFeed> feed_;
    std::string address_;
    std::string current_;
    bool owner_;
    Scheduler& scheduler_;
    std::unique_ptr<Scheduler::Timer> timer_;
};

}  // namespace roomtrace
