#include "watchers/ControlCore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "EventKinds.hpp"
#include "FileRead.hpp"
#include "LogWriter.hpp"
#include "Text.hpp"

namespace roomtrace::agent {

namespace {

constexpr std::string_view reattach = "Attached client to existing state";
constexpr std::array<std::string_view, 5> copied = {"Unregistering", "Registered", "Connected devices",
                                                    "received request to quit", "Log started"};
constexpr const char* gapText = "lost my place in the ControlCore log; skipped to its end";

// One open of the watched file. Only a regular file counts: a folder or a device at the path reads as
// a file that does not open.
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(const std::string& path) : fd_(openRegularFile(path)) {}

    bool isOpen() const { return fd_.valid(); }
    std::uint64_t size() const {
        struct stat st {};
        return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    // The bytes from `from` to the file's current end.
    std::string readFrom(std::uint64_t from) const {
        std::string bytes;
        char buffer[65536];
        auto at = static_cast<off_t>(from);
        for (;;) {
            ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, at);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return bytes;
    }

  private:
    UniqueFd fd_;
};

// The pieces of a text cut at every "\n", as strings of their own.
std::vector<std::string> pieces(std::string_view text) {
    auto cut = cutAtLf(text);
    return {cut.begin(), cut.end()};
}

// The complete lines of a text: its pieces without the unfinished last one.
std::vector<std::string> linesOf(std::string_view text) {
    auto result = pieces(text);
    result.pop_back();
    return result;
}

std::string decoded(std::string_view bytes) { return sanitizeUtf8(bytes); }

std::vector<std::string> lastNonEmpty(const std::vector<std::string>& lines, std::size_t count) {
    std::vector<std::string> result;
    for (auto it = lines.rbegin(); it != lines.rend() && result.size() < count; ++it)
        if (!it->empty()) result.insert(result.begin(), *it);
    return result;
}

}  // namespace

ControlCoreWatch::ControlCoreWatch(Log& log, Runtime& runtime, std::string path)
    : log_(log), runtime_(runtime), path_(std::move(path)) {}

bool ControlCoreWatch::fileExists() const {
    struct stat st {};
    return !path_.empty() && ::stat(path_.c_str(), &st) == 0;
}

void ControlCoreWatch::prime() {
    end_ = 0;
    sig_.clear();
    lastLine_.clear();
    ReadOnlyFile file(path_);
    if (!file.isOpen()) return;
    std::uint64_t size = file.size();
    std::uint64_t from = size > primeWindow ? size - primeWindow : 0;
    std::string bytes = file.readFrom(from);
    // An unfinished last line counts as the last line here; the position below then starts before it.
    auto all = pieces(decoded(bytes));
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (!it->empty()) {
            lastLine_ = *it;
            break;
        }
    auto nl = bytes.rfind('\n');
    if (nl == std::string::npos) return;
    end_ = from + nl + 1;
    auto lines = linesOf(decoded(std::string_view(bytes).substr(0, nl + 1)));
    sig_ = lastNonEmpty(lines, 3);
    auto last = lastNonEmpty(lines, 1);
    lastLine_ = last.empty() ? "" : last.front();
}

void ControlCoreWatch::start() {
    pollTimer_ = runtime_.every(pollPeriod, [this] { poll(); });
}

std::optional<std::size_t> ControlCoreWatch::resumeIndex(const std::vector<std::string>& lines) const {
    std::vector<std::size_t> nonEmpty;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].empty()) nonEmpty.push_back(i);
    std::size_t k = sig_.size();
    if (k >= 2 && nonEmpty.size() >= k) {
        for (std::size_t j = nonEmpty.size() - k + 1; j-- > 0;) {
            bool same = true;
            for (std::size_t m = 0; m < k && same; ++m) same = lines[nonEmpty[j + m]] == sig_[m];
            if (same) return nonEmpty[j + k - 1];
        }
    }
    for (std::size_t i = lines.size(); i-- > 0;)
        if (lines[i] == lastLine_) return i;
    return std::nullopt;
}

void ControlCoreWatch::poll() {
    double now = runtime_.now();
    {
        ReadOnlyFile file(path_);
        if (file.isOpen()) {
            std::uint64_t size = file.size();
            std::string sig;
            for (const auto& line : sig_) sig += line + "\n";
            std::vector<std::string> lines, newLines;
            bool placed = false;
            if (end_ > 0 && size >= end_ && !sig.empty()) {
                std::uint64_t from = end_ > checkWindow ? end_ - checkWindow : 0;
                std::string data = file.readFrom(from);
                std::uint64_t cut = end_ - from;
                if (data.size() >= cut) {
                    std::string before = decoded(std::string_view(data).substr(0, cut));
                    if (before.ends_with(sig)) {
                        newLines = linesOf(decoded(std::string_view(data).substr(cut)));
                        lines = pieces(before);
                        lines.pop_back();
                        lines.insert(lines.end(), newLines.begin(), newLines.end());
                        placed = true;
                    }
                }
            }
            if (!placed) {
                std::string text = decoded(file.readFrom(size > primeWindow ? size - primeWindow : 0));
                if (!lastLine_.empty() && text.find(lastLine_ + "\n") == std::string::npos)
                    text = decoded(file.readFrom(0));
                lines = linesOf(text);
                if (!lastLine_.empty()) {
                    if (auto i = resumeIndex(lines)) {
                        newLines.assign(lines.begin() + static_cast<std::ptrdiff_t>(*i) + 1, lines.end());
                    } else if (size <= 65535 && size < end_ / 2) {
                        newLines = lines;  // a new, small file: everything in it is new
                    } else {
                        log_.write(EventKind::ccGap, {gapText});
                    }
                }
            }
            std::uint64_t start = size > positionWindow ? size - positionWindow : 0;
            std::string tail = file.readFrom(start);
            if (auto nl = tail.rfind('\n'); nl != std::string::npos) end_ = start + nl + 1;
            auto last = lastNonEmpty(lines, 3);
            if (!last.empty()) lastLine_ = last.back();
            sig_ = std::move(last);
            take(newLines, now);
        }
    }
    loopBookkeeping(now);
}

void ControlCoreWatch::take(const std::vector<std::string>& newLines, double now) {
    for (const auto& line : newLines) {
        // ControlCore's text is outside text, cleaned as every reader of the log cleans it: an escape or
        // other control character would reach the terminal of whoever reads the log, and a TAB would split
        // the field. The phrases are looked for in the text that is written, so a line is counted as what
        // its copy reads as.
        const std::string cleaned = Text::cleanText(line);
        const std::string_view text = trimmed(cleaned);
        if (text.find(reattach) != std::string::npos) {
            attachTimes_.push_back(now);
            lastAttach_ = now;
            if (loopStart_) ++loopCount_;
            continue;
        }
        for (auto phrase : copied)
            if (text.find(phrase) != std::string::npos) {
                log_.write(EventKind::ccOther, {std::string(text)});
                break;
            }
    }
}

void ControlCoreWatch::loopBookkeeping(double now) {
    std::erase_if(attachTimes_, [&](double t) { return t < now - loopWindow; });
    if (!loopStart_) {
        if (attachTimes_.size() >= static_cast<std::size_t>(loopAttaches)) {
            loopStart_ = attachTimes_.front();
            loopCount_ = static_cast<std::int64_t>(attachTimes_.size());
            log_.write(EventKind::ccLoopStart, {LogWriter::stamp(*loopStart_),
                                                std::to_string(loopCount_) + " re-attaches in " +
                                                    std::to_string(static_cast<int>(loopWindow)) + " s"});
        }
    } else if (!lastAttach_ || now - *lastAttach_ > loopEndsAfter) {
        // A loop starts from re-attaches, so the last one is known here.
        auto secs = static_cast<std::int64_t>(std::trunc(lastAttach_.value_or(*loopStart_) - *loopStart_));
        log_.write(EventKind::ccLoopEnd,
                   {LogWriter::stamp(*loopStart_),
                    std::to_string(loopCount_) + " re-attaches over " + std::to_string(secs) + " s"});
        loopStart_.reset();
        loopCount_ = 0;
        attachTimes_.clear();
    }
}

}  // namespace roomtrace::agent
