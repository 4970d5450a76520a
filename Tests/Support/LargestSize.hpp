#pragma once

// A file's largest size while something runs, for the tests and the benchmarks alike: a thread of its own
// looks at the file every millisecond from construction until `stop`. It needs nothing of the test
// framework, so the benchmarks include it as it is.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace roomtrace::test {

// The file's size now; 0 while there is none.
inline long long sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

class LargestSize {
  public:
    explicit LargestSize(std::string path)
        : path_(std::move(path)), watcher_([this] {
              while (watching_) {
                  largest_ = std::max(largest_.load(), sizeOf(path_));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~LargestSize() { stop(); }
    LargestSize(const LargestSize&) = delete;
    LargestSize& operator=(const LargestSize&) = delete;

    // Ends the watch (a last look included) and gives the largest size seen.
    long long stop() {
        watching_ = false;
        if (watcher_.joinable()) watcher_.join();
        largest_ = std::max(largest_.load(), sizeOf(path_));
        return largest_;
    }

  private:
    const std::string path_;
    std::atomic<bool> watching_ = true;
    std::atomic<long long> largest_ = 0;
    std::thread watcher_;  // last, so that it starts once the rest is there
};

}  // namespace roomtrace::test
