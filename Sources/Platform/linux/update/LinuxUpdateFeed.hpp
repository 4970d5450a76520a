#pragma once

#include <memory>
#include <string_view>

#include "Platform/UpdateFeed.hpp"

class QNetworkAccessManager;

namespace roomtrace {

// Reads the appcast over HTTP(S) with Qt Network. Only the feed is fetched: what it offers is shown as a
// link, never downloaded.
class LinuxUpdateFeed final : public UpdateFeed {
  public:
    LinuxUpdateFeed();
    ~LinuxUpdateFeed() override;

    void fetch(const std::string& address, Handler handler) override;

  private:
    std::unique_ptr<QNetworkAccessManager> network_;
};

namespace appcast {

// The items of an RSS 2.0 appcast: the version from `sparkle:version` (the element or the enclosure's
// attribute, else the short version string), the channel from `sparkle:channel`, the link from the
// item's `link`, else its enclosure's address. Items without a version are left out; a text that is not
// well-formed XML or not an RSS feed gives an error.
UpdateFeedResult parse(std::string_view xml);

}  // namespace appcast

}  // namespace roomtrace
