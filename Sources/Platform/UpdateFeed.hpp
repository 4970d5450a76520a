#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Result.hpp"

namespace roomtrace {

// One release offered by the update feed.
struct UpdateItem {
    std::string version;
    // Absent for the default channel.
    std::optional<std::string> channel;
    // Where the user downloads it; nothing is ever downloaded or run by the system itself.
    std::string link;
    std::string title;

    bool operator==(const UpdateItem&) const = default;
};

// The result of reading the feed: its items, or why it could not be read.
using UpdateFeedResult = Result<std::vector<UpdateItem>>;

// Reads the maker's appcast (RSS 2.0) feed.
class UpdateFeed {
  public:
    using Handler = std::function<void(const UpdateFeedResult&)>;

    virtual ~UpdateFeed() = default;

    // Fetches the feed at the address and calls the handler once, on the calling thread (it must run a
    // Qt event loop). An unreachable or malformed feed gives an error, never an exception.
    virtual void fetch(const std::string& address, Handler handler) = 0;
};

}  // namespace roomtrace
