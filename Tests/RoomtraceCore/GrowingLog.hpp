#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
                auto text = offset < log_.size() ? std::string_view(log_).substr(offset) : std::string_view();
                // Whole lines of about a stretch at a time, as the file is read again.
                if (auto lf = text.find('\n', std::min<std::size_t>(text.size(), 64 << 10));
                    lf != std::string_view::npos)
                    text = text.substr(0, lf + 1);
                lowestReread_ = std::min(lowestReread_.value_or(offset), offset);
                return text;
            });
        reader_->store(store_, text, at, tail_, nullptr);
    }

    const LogTail& tail() const { return tail_; }
    LogTail& tail() { return tail_; }
    // The lowest offset the log was read again from since the last call, if it was.
    std::optional<std::uint64_t> takeLowestReread() { return std::exchange(lowestReread_, std::nullopt); }

  private:
    EventStore& store_;
    const LogTime& time_;
    std::string log_;
    LogTail tail_;
    std::optional<std::uint64_t> lowestReread_;
    std::optional<HubtrailLog::BulkImport::Reader> reader_;
};

}  // namespace roomtrace::test
