#pragma once

#include <QtGlobal>
#include <chrono>
#include <memory>
#include <string_view>

#include "Platform/EventLoop.hpp"
#include "Platform/UpdateFeed.hpp"

class QNetworkAccessManager;

namespace roomtrace {

// Reads the appcast over HTTP(S) with Qt Network. Only the feed is fetched: what it offers is shown as a
// link, never downloaded. A fetch is bounded: redirects only to web addresses (and never from https to
// http), at most `maxBytes` of body, and one deadline for the whole of it, however slowly bytes come.
class LinuxUpdateFeed final : public UpdateFeed {
  public:
    static constexpr std::chrono::milliseconds defaultDeadline{30'000};
    static constexpr qint64 defaultMaxBytes = 4 * 1024 * 1024;

    // The deadline is timed on `loop`, which must outlive the feed.
    explicit LinuxUpdateFeed(EventLoop& loop, std::chrono::milliseconds deadline = defaultDeadline,
                             qint64 maxBytes = defaultMaxBytes);
    ~LinuxUpdateFeed() override;

    void fetch(const std::string& address, Handler handler) override;

  private:
    // Made by the first fetch.
    std::unique_ptr<QNetworkAccessManager> network_;
    EventLoop& loop_;
    std::chrono::milliseconds deadline_;
    qint64 maxBytes_;
};

namespace appcast {

// The items of an RSS 2.0 appcast: the version from `sparkle:version` (the element or the enclosure's
// attribute, else the short version string), the channel from `sparkle:channel`, the link from the
// item's `link`, else its enclosure's address. Items without a version are left out; a text that is not
// well-formed XML or not an RSS feed gives an error.
UpdateFeedResult parse(std::string_view xml);

}  // namespace appcast

}  // namespace roomtrace
