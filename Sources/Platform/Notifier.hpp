#pragma once

#include <string>

namespace roomtrace {

// Desktop notifications. Posting is best effort: false when nothing could show it.
class Notifier {
  public:
    virtual ~Notifier() = default;

    virtual bool post(const std::string& title, const std::string& text, const std::string& soundName) = 0;
};

}  // namespace roomtrace
