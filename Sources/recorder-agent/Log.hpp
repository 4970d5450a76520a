#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace roomtrace::agent {

// Where every watcher writes its observations: one line per call, the first part the keyword, the others
// the fields in order. Used on the main thread only.
class Log {
  public:
    virtual ~Log() = default;
    virtual void write(const std::vector<std::string>& parts) = 0;
    // One line of `kind` with its fields.
    void write(std::string_view kind, std::vector<std::string> fields) {
        fields.insert(fields.begin(), std::string(kind));
        write(fields);
    }
};

// The agent's clock and main loop as the watchers see them, so that their timing can be driven by hand in
// tests. Everything runs on the main thread except `post`, which any thread may call.
class Runtime {
  public:
    virtual ~Runtime() = default;

    // Seconds since 1970.
    virtual double now() const = 0;
    // Runs `work` once on the main thread, `seconds` from now.
    virtual void later(double seconds, std::function<void()> work) = 0;
    // Runs `work` on the main thread every `seconds`, the first time one interval from now, for as long
    // as the agent runs.
    virtual void every(double seconds, std::function<void()> work) = 0;
    // Hands `work` to the main thread from any thread, keeping the order of the calls.
    virtual void post(std::function<void()> work) = 0;
};

}  // namespace roomtrace::agent
