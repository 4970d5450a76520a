#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "BulkImport.hpp"
#include "EventStore.hpp"
#include "LogTail.hpp"

namespace roomtrace::test {

// The agent's log as the application reads it while it grows, held in memory: each append is stored by
// the reader the application uses, a running one or one started again from what the log's tail kept.
class GrowingLog {
  public:
    GrowingLog(EventStore& store, const LogTime& time) : store_(store), time_(time) {}

    // Appends `text` (whole lines) and stores its rows; with `restart`, by a reader started again.
    void append(const std::string& text, bool restart = true) {
        const std::uint64_t at = log_.size();
        log_ += text;
        if (restart || !reader_)
            reader_.emplace(time_, tail_, [this](std::uint64_t offset) {
                return offset < log_.size() ? std::string_view(log_).substr(offset) : std::string_view();
            });
        reader_->store(store_, text, at, tail_, nullptr);
    }

    const LogTail& tail() const { return tail_; }

  private:
    EventStore& store_;
    const LogTime& time_;
    std::string log_;
    LogTail tail_;
    std::optional<HubtrailLog::BulkImport::Reader> reader_;
};

}  // namespace roomtrace::test
