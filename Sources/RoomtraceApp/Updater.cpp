/*
 * Asks an update feed for releases, picks the highest version above the running one and reports
 * each outcome through the checked signal. Timer ticks and direct requests both pass through
 * checkNow, whose fetch callback turns the feed's result into an UpdateCheck that text() can word
 * for the user. The version, host and link helpers are static and keep no state.
 */
#include "Updater.hpp"

#include <QPointer>
#include <QUrl>
#include <cctype>

namespace roomtrace {

std::set<std::string> UpdateChannels::allowedChannels(bool ownerStudio) {
    if (ownerStudio) return {"owner"};
    return {};
}

std::string UpdateCheck::text(const std::string& current) const {
    switch (kind) {
        case Kind::noFeed:
            return "No update feed is set, so Stagewarden cannot check for updates.";
        case Kind::upToDate:
            return "Stagewarden " + current + " is the newest version.";
        // item is dereferenced without a test, so whoever sets this kind must fill item too, as
        // checkNow does.
        case Kind::newer:
            return "Stagewarden " + item->version + " is out (you have " + current + ")." +
                   (Updater::isWebLink(item->link) ? " Download it from " + item->link : std::string());
        case Kind::failed:
            return "The update check failed: " + error;
    }
    return {};
}

Updater::Updater(Scheduler& scheduler, std::shared_ptr<UpdateFeed> feed, std::string feedAddress,
                 std::string currentVersion, bool ownerStudio, QObject* parent)
    : QObject(parent),
      feed_(std::move(feed)),
      address_(std::move(feedAddress)),
      current_(std::move(currentVersion)),
      owner_(ownerStudio),
      scheduler_(scheduler) {}

int Updater::intervalSeconds() const { return owner_ ? ownerSeconds : dailySeconds; }

void Updater::start() {
    // Without an address no timer is made, and timer_ stays null.
    if (address_.empty()) return;
    timer_ = scheduler_.every(intervalSeconds(), [this] { checkNow(false); });
}

void Updater::checkNow(bool userInitiated) {
    if (address_.empty() || !feed_) {
        // A default UpdateCheck has the kind noFeed, so a request without a feed still gets its
        // answer, here before checkNow returns.
        emit checked(UpdateCheck{}, userInitiated);
        return;
    }
    // The reply may come after the updater is gone; QPointer then reads null and the result is
    // dropped.
    QPointer<Updater> self(this);
    feed_->fetch(address_, [self, userInitiated](const UpdateFeedResult& result) {
        if (!self) return;
        UpdateCheck check;
        if (!result) {
            check.kind = UpdateCheck::Kind::failed;
            check.error = result.error().message();
        } else if (auto item =
                       newest(*result, self->current_, UpdateChannels::allowedChannels(self->owner_))) {
            check.kind = UpdateCheck::Kind::newer;
            check.item = std::move(item);
        } else {
            // An empty feed, or one whose newer items are all on other channels, also ends here.
            check.kind = UpdateCheck::Kind::upToDate;
        }
        emit self->checked(check, userInitiated);
    });
}

int Updater::compareVersions(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // Reads the leading digits of one part, skips whatever follows up to the dot and moves the
        // cursor past it. A string that has run out yields 0, so "1.2" equals "1.2.0", and
        // "1.2-beta" equals "1.2".
        auto part = [](const std::string& s, std::size_t& at) {
            unsigned long long value = 0;
            while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])))
                value = value * 10 + static_cast<unsigned>(s[at++] - '0');
            while (at < s.size() && s[at] != '.') ++at;
            if (at < s.size()) ++at;
            return value;
        };
        auto x = part(a, i), y = part(b, j);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::optional<UpdateItem> Updater::newest(const std::vector<UpdateItem>& items, const std::string& current,
                                          const std::set<std::string>& channels) {
    std::optional<UpdateItem> best;
    for (const auto& item : items) {
        // An item without a channel belongs to the default one and passes whatever the set holds.
        if (item.channel && !channels.count(*item.channel)) continue;
        if (compareVersions(item.version, current) <= 0) continue;
        // The strict comparison keeps the earlier item in the feed when two have equal versions.
        if (!best || compareVersions(item.version, best->version) > 0) best = item;
    }
    return best;
}

std::optional<std::string> Updater::updateHost(const std::string& feedAddress) {
    if (feedAddress.empty()) return std::nullopt;
    // An address without a scheme parses as a path, has no host and so gives nullopt.
    std::string host = QUrl(QString::fromStdString(feedAddress)).host().toStdString();
    if (host.empty()) return std::nullopt;
    return host;
}

std::string Updater::checkTip(const std::optional<std::string>& updateHost) {
    if (!updateHost) return checksOffText;
    return "Check " + *updateHost + " for a newer Stagewarden";
}

bool Updater::isWebLink(const std::string& link) {
    QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

}  // namespace roomtrace
