/*
 * Brings two kinds of feed to one parser, whose counts `summary` writes out. A child's bytes pass
 * through the decoder, then are cut into lines with `partial_` holding the rest; a source's
 * reports skip both and are only cleaned. `start` serves the first start and each restart of the
 * child, and once `stop` has set `stopping_` it does nothing. Handlers given to a source and
 * delayed restarts hold a weak pointer to `alive_`, because they may run after the watch is gone.
 */
#include "OverloadWatch.hpp"

#include "EventKinds.hpp"
#include "Text.hpp"

namespace roomtrace {

namespace {

const std::string kAudioOverload(EventKind::audioOverload);
const std::string kOverloadWatch(EventKind::overloadWatch);
constexpr const char* kFailed = "FAILED ";
constexpr const char* kStreamEnded = "log stream ended, restarting in 30 s";

// Names that come from the audio server are the programs' own texts: they take the one clean form of
// outside names, so that the agent's log line and the recorder's stored fields are the same text.
OverloadReport repaired(const OverloadReport& report) {
    OverloadReport out{Text::cleanName(report.cause), report.device, report.program, report.count};
    Text::cleanName(out.device);
    Text::cleanName(out.program);
    return out;
}

}  // namespace

OverloadWatch::Hooks OverloadWatch::Hooks::on(EventLoop* loop, Write write) {
    Hooks hooks;
    hooks.write = std::move(write);
    // Without a loop the work is dropped and no child is started. The loop is held as a bare
    // pointer, so it must outlive these hooks.
    hooks.later = [loop](double seconds, std::function<void()> work) {
        if (loop) loop->post(std::move(work), Scheduler::milliseconds(seconds));
    };
    hooks.startChild = [loop](const CommandLine& command, ChildStream::Handlers handlers) {
        return loop ? loop->startChild(command, std::move(handlers)) : nullptr;
    };
    return hooks;
}

OverloadWatch::OverloadWatch(OverloadFeed feed, Hooks hooks, double restartAfter)
    : feed_(std::move(feed)), hooks_(std::move(hooks)), restartAfter_(restartAfter) {}

OverloadWatch::~OverloadWatch() {
    *alive_ = false;
    // The child's handlers hold a bare `this`, so the child goes while the parser, decoder and
    // hooks they use still exist.
    child_.reset();
}

void OverloadWatch::start() {
    if (stopping_) return;
    if (const auto* command = std::get_if<CommandLine>(&feed_))
        startChild(*command);
    else if (const auto& source = std::get<std::shared_ptr<OverloadSource>>(feed_))
        watchSource(*source);
}

// "a\nb" counts "a" and "b"; "a\n" counts "a" and an empty line. The text bypasses `partial_` and
// the decoder, so a running child's half line is left as it was.
void OverloadWatch::replay(std::string_view text) {
    for (std::size_t at = 0;;) {
        auto newline = text.find('\n', at);
        parser_.line(text.substr(at, newline == std::string_view::npos ? newline : newline - at));
        if (newline == std::string_view::npos) break;
        at = newline + 1;
    }
}

void OverloadWatch::summary() {
    if (auto fields = parser_.take()) hooks_.write(kAudioOverload, std::move(*fields));
}

void OverloadWatch::stop() {
    // Set before the child goes, so that an end reported during the reset writes no line and plans
    // no restart. A restart already waiting finds it set too.
    stopping_ = true;
    child_.reset();
}

bool OverloadWatch::streamRunning() const { return child_ && child_->running(); }

void OverloadWatch::output(std::string_view bytes) {
    if (!bytes.empty()) text(decoder_.decode(bytes));
}

void OverloadWatch::text(std::string_view decoded) {
    for (const auto& line : OverloadParser::completeLines(partial_, decoded)) parser_.line(line);
}

void OverloadWatch::startChild(const CommandLine& command) {
    child_.reset();
    // Half a line or half a character left by the previous child would otherwise be joined to the
    // new child's first output.
    partial_.clear();
    decoder_ = Utf8Stream();
    if (!hooks_.startChild) return;
    ChildStream::Handlers handlers;
    handlers.output = [this](std::string_view bytes) { output(bytes); };
    handlers.ended = [this] { childEnded(); };
    // No retry: the command is not there, or may not be run.
    handlers.failed = [this](const std::string& why) { hooks_.write(kOverloadWatch, {kFailed + why}); };
    child_ = hooks_.startChild(command, std::move(handlers));
}

void OverloadWatch::childEnded() {
    text(decoder_.finish());
    // The ended child's unfinished line is not a line; the next child starts afresh.
    partial_.clear();
    if (stopping_) return;
    hooks_.write(kOverloadWatch, {kStreamEnded});
    // The restart may come due after the watch is destroyed. The pointer is tested first, so
    // `stopping_` is not read from a watch that is gone.
    std::weak_ptr<bool> alive = alive_;
    hooks_.later(restartAfter_, [this, alive] {
        if (alive.lock() && !stopping_) start();
    });
}

void OverloadWatch::watchSource(OverloadSource& source) {
    // A second `start` would otherwise register a second set of handlers, and each report could be
    // counted twice.
    if (sourceWatched_) return;
    sourceWatched_ = true;
    std::weak_ptr<bool> alive = alive_;
    OverloadSource::Handlers handlers;
    handlers.reports = [this, alive](const std::vector<OverloadReport>& reports) {
        if (!alive.lock() || stopping_) return;
        for (const auto& report : reports) parser_.report(repaired(report));
    };
    handlers.state = [this, alive](const OverloadSourceState& state) {
        if (alive.lock() && !stopping_) watchState(state);
    };
    OverloadSourceState now = source.watch(std::move(handlers));
    // A source that is watching from the outset is not announced; a failure is. Later changes both
    // ways arrive through the state handler.
    if (!now.watching) watchState(now);
}

void OverloadWatch::watchState(const OverloadSourceState& state) {
    hooks_.write(kOverloadWatch, {state.watching ? sanitizeUtf8(state.description)
                                                 : kFailed + sanitizeUtf8(state.description)});
}

}  // namespace roomtrace
