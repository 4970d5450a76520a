/*
 * Keeps the changing state of one simulated studio and alters it as the script plays. startScript
 * posts the first run of playDue to the loop; playDue hands each due step to play and then posts
 * itself again for the next one. State is read and changed under mutex_, and queries return
 * copies. USB and power listeners get their news through the loop, not by a direct call, so their
 * handlers run without that lock and may call back into the session.
 */
#include "Platform/sim/SimSession.hpp"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Platform/sim/SimMidiBus.hpp"

namespace roomtrace {

namespace {

// Taken while the program's static data is set up, before main runs.
const SimSession::Clock::time_point programStart = SimSession::Clock::now();

// Merges several lambdas into one object for std::visit, which then picks the lambda by the type
// held in the step.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// clang before 17 does not deduce aggregate templates by itself.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The longest result is "0x", 16 digits and the closing null, 19 characters, which fits the
// buffer.
std::string hex(std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace

// Without a loop there is no context, which watchPower takes as a reason to refuse.
SimContext simContext(EventLoop* loop) { return loop ? loop->receiver() : nullptr; }

void simPost(EventLoop* loop, const SimWeakContext& context, std::function<void()> call) {
    // A listener whose context is gone gets no call. Without a loop the call is dropped as well,
    // not run on the spot.
    if (auto target = context.lock(); target && loop) loop->post(target, std::move(call));
}

// load uses this as the origin, so the times of its script count from the start of the program and
// not from the reading of the file.
SimSession::Clock::time_point SimSession::processStart() { return programStart; }

SimSession::SimSession(SimStudio studio, std::string name, Clock::time_point origin, EventLoop* loop)
    : initial_(std::move(studio)), name_(std::move(name)), origin_(origin), loop_(loop) {
    usb_ = initial_.usbDevices;
    processes_ = initial_.processes;
    host_ = {initial_.cpuTicks, initial_.memoryAvailablePercent, initial_.loadAverage};
    for (auto device : initial_.audio.devices) {
        // An id of 0 means not numbered yet. A device repeating an earlier id is set back to 0, so
        // the first one keeps the id.
        auto taken = [&](const AudioDeviceInfo& other) { return other.id == device.id; };
        if (std::any_of(audio_.begin(), audio_.end(), taken)) device.id = 0;
        audio_.push_back(std::move(device));
    }
    // The highest id must be known before any is given out, or a new id could clash with a fixed
    // one. If the file lists 5, 5 and 0 and nextAudioId_ starts no higher than 6, the devices end
    // up as 5, 6 and 7.
    for (const auto& device : audio_) nextAudioId_ = std::max(nextAudioId_, device.id + 1);
    for (auto& device : audio_)
        if (device.id == 0) device.id = nextAudioId_++;
    // Looked up only after the numbering, because the loops above may still change a device's id.
    defaultOutput_ = audioIdOf(initial_.audio.defaultOutput);
    defaultInput_ = audioIdOf(initial_.audio.defaultInput);
    login_ = initial_.loginItems.status;
    // The bus reports through this session, so it must not outlive it; the destructor lets go of
    // it while the other members still exist.
    midi_ = std::make_unique<SimMidiBus>(
        initial_, [this](const std::string& text) { report(text); }, loop_);
}

SimSession::~SimSession() {
    // Goes first: calls already posted for playDue hold only a weak pointer to it and do nothing
    // once it is gone.
    alive_.reset();
    player_.reset();
    midi_.reset();
}

std::shared_ptr<SimSession> SimSession::load(const std::string& file, EventLoop* loop) {
    // Problems are gathered in a list because they arise before there is a session to report them.
    std::vector<std::string> problems;
    SimStudio studio = SimStudio::load(file, &problems);
    auto session = std::make_shared<SimSession>(std::move(studio), file, processStart(), loop);
    for (const auto& problem : problems) session->report(problem);
    return session;
}

void SimSession::report(const std::string& problem) const {
    // Takes no lock, since playUsb, playProcess and post call it while they hold mutex_.
    std::cerr << "simulated studio " << name_ << ": " << problem << "\n" << std::flush;
}

void SimSession::stepProblem(const SimStep& step, const std::string& why) const {
    report("step " + std::to_string(step.index) + ": " + why + "; skipped");
}

// ---- the script

void SimSession::startScript() {
    std::lock_guard lock(mutex_);
    // May be called repeatedly; only the first call that gets a receiver has an effect. A session
    // without a loop never plays its script.
    if (started_ || !loop_) return;
    player_ = loop_->mainReceiver();
    // started_ is still false here, so a later call can try again.
    if (!player_) return;
    started_ = true;
    // Posted and not called directly, because playDue takes mutex_, which is held here.
    if (!initial_.script.empty())
        loop_->post(player_, [this, alive = std::weak_ptr(alive_)] {
            if (alive.lock()) playDue();
        });
}

std::size_t SimSession::stepsLeft() const {
    std::lock_guard lock(mutex_);
    // next_ moves on before a step is played, so the step being played is no longer counted.
    return initial_.script.size() - next_;
}

void SimSession::playDue() {
    for (;;) {
        // Points into initial_.script and is used after the lock is released, so the script must
        // not be changed while it plays.
        const SimStep* step = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (next_ >= initial_.script.size()) return;
            const SimStep& candidate = initial_.script[next_];
            // The time is an offset in seconds from the origin: a step at 1.5 is due 1500
            // milliseconds after it.
            auto due = origin_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(candidate.at));
            // The loop's clock: a manual loop plays the script as its owner moves time.
            auto now = loop_ ? loop_->steadyNow() : Clock::now();
            if (due > now) {
                // Rounded up, so the call does not come before the step is due. A rest of 0.4
                // milliseconds becomes 1; rounded down to 0, it would bring playDue back too
                // early, over and over.
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
                if (loop_ && player_)
                    loop_->post(
                        player_,
                        [this, alive = std::weak_ptr(alive_)] {
                            if (alive.lock()) playDue();
                        },
                        wait);
                // next_ has not moved, so the next run looks at this same step again.
                return;
            }
            step = &candidate;
            ++next_;
        }
        // Runs outside the locked block, as the play functions take mutex_ themselves. The loop
        // then goes on, so steps that are overdue together play one after another in this same
        // run.
        play(*step);
    }
}

void SimSession::play(const SimStep& step) {
    // All the lambdas must return the same type, so those calling a function without a result use
    // the comma to add an empty success. The last one, taking any type, catches the actions not
    // named above it.
    Result<void> played = std::visit(
        Overloaded{
            [&](const simstep::UsbAttach&) { return playUsb(step), Result<void>(); },
            [&](const simstep::UsbDetach&) { return playUsb(step), Result<void>(); },
            [&](const simstep::Power& power) { return playPower(power.message), Result<void>(); },
            [&](const simstep::ProcessStart&) { return playProcess(step), Result<void>(); },
            [&](const simstep::ProcessEnd&) { return playProcess(step), Result<void>(); },
            [&](const simstep::Host& change) {
                std::lock_guard lock(mutex_);
                // Only the values the step gives are replaced; the others keep what the file or an
                // earlier step set.
                if (change.host.cpuTicks) host_.cpuTicks = change.host.cpuTicks;
                if (change.host.memoryAvailablePercent)
                    host_.memoryAvailablePercent = change.host.memoryAvailablePercent;
                if (change.host.loadAverage) host_.loadAverage = change.host.loadAverage;
                return Result<void>();
            },
            [&](const simstep::MidiAddDevice& add) { return midi_->addDevice(add.device); },
            [&](const simstep::MidiAddPort& add) { return midi_->addPort(add.port); },
            [&](const simstep::MidiOffline& change) {
                return midi_->setOffline(change.device, change.offline);
            },
            [&](const simstep::MidiRemove& remove) { return midi_->remove(remove.name); },
            [&](const simstep::MidiName& rename) { return midi_->rename(rename.port, rename.name); },
            [&](const simstep::Cs12Press& press) { return midi_->press(press.device, press.cc); },
            [&](const simstep::MidiEmit& message) { return midi_->sendFrom(message); },
            [&](const simstep::Daw& daw) { return midi_->setDaw(daw); },
            [&](const auto&) { return playAudio(step), Result<void>(); },
        },
        step.action);
    // Failures come back from the MIDI bus calls. The USB and process functions report their own
    // problems and always count as played.
    if (!played) stepProblem(step, played.error().message());
}

// ---- USB

std::vector<UsbDeviceEntry> SimSession::usbDevices() const {
    std::lock_guard lock(mutex_);
    return usb_;
}

void SimSession::watchUsb(const SimContext& context, UsbRegistry::Handlers handlers) {
    std::lock_guard lock(mutex_);
    // The listener hears of later changes only. Devices attached already have to be read with
    // usbDevices.
    usbListeners_.push_back({context, std::move(handlers)});
}

void SimSession::playUsb(const SimStep& step) {
    std::lock_guard lock(mutex_);
    if (auto* attach = std::get_if<simstep::UsbAttach>(&step.action)) {
        std::vector<UsbDeviceEntry> added;
        for (const auto& device : attach->devices) {
            auto same = [&](const UsbDeviceEntry& entry) { return entry.id == device.id; };
            // Checks the list as it grows, so a device named twice in one step is also added once
            // only.
            if (std::any_of(usb_.begin(), usb_.end(), same)) {
                report("step " + std::to_string(step.index) + ": device " + hex(device.id) +
                       " is attached already; left out");
                continue;
            }
            usb_.push_back(device);
            added.push_back(device);
        }
        // When every device was left out, listeners are not called with an empty list.
        if (added.empty()) return;
        // Each listener gets one call with all devices added by the step, and its own copy of the
        // list.
        for (const auto& listener : usbListeners_)
            if (listener.handler.added)
                simPost(loop_, listener.context,
                        [handler = listener.handler.added, added] { handler(added); });
        return;
    }
    const auto& detach = std::get<simstep::UsbDetach>(step.action);
    std::vector<std::uint64_t> removed;
    for (std::uint64_t id : detach.ids) {
        // Each id is removed as it is found, so for the ids 7 and 7 the first detaches the device
        // and the second is reported as not attached.
        auto it = std::find_if(usb_.begin(), usb_.end(),
                               [id](const UsbDeviceEntry& entry) { return entry.id == id; });
        if (it == usb_.end()) {
            report("step " + std::to_string(step.index) + ": no attached device " + hex(id) + "; left out");
            continue;
        }
        usb_.erase(it);
        removed.push_back(id);
    }
    if (removed.empty()) return;
    for (const auto& listener : usbListeners_)
        if (listener.handler.removed)
            simPost(loop_, listener.context,
                    [handler = listener.handler.removed, removed] { handler(removed); });
}

// ---- processes

std::vector<SimProcess> SimSession::processes() const {
    std::lock_guard lock(mutex_);
    return processes_;
}

std::optional<SimProcess> SimSession::process(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    // Returns a copy, which stays valid after the lock is released but does not follow later
    // changes.
    for (const auto& process : processes_)
        if (process.pid == pid) return process;
    return std::nullopt;
}

SimHost SimSession::host() const {
    std::lock_guard lock(mutex_);
    return host_;
}

void SimSession::playProcess(const SimStep& step) {
    std::lock_guard lock(mutex_);
    if (auto* start = std::get_if<simstep::ProcessStart>(&step.action)) {
        // Starting a pid that exists already replaces the old process, without a report, and the
        // new one goes to the end of the list.
        std::erase_if(processes_,
                      [&](const SimProcess& process) { return process.pid == start->process.pid; });
        processes_.push_back(start->process);
        return;
    }
    std::int32_t pid = std::get<simstep::ProcessEnd>(step.action).pid;
    // erase_if returns how many were removed; 0 means that no process had this pid.
    if (!std::erase_if(processes_, [pid](const SimProcess& process) { return process.pid == pid; }))
        report("step " + std::to_string(step.index) + ": no process " + std::to_string(pid) + "; skipped");
}

// ---- power

bool SimSession::watchPower(const SimContext& context, PowerEvents::Handler handler) {
    // Without a context no message could be delivered, so registration is refused even when the
    // studio offers power messages.
    if (!initial_.powerAvailable || !context) return false;
    std::lock_guard lock(mutex_);
    powerListeners_.push_back({context, std::move(handler)});
    return true;
}

int SimSession::sleepsAcknowledged() const {
    std::lock_guard lock(mutex_);
    // Counts handler calls that have returned, not sleeps: one sleep message with two listeners
    // adds 2.
    return *acknowledged_;
}

void SimSession::playPower(PowerMessage message) {
    std::lock_guard lock(mutex_);
    for (const auto& listener : powerListeners_)
        simPost(loop_, listener.context, [this, handler = listener.handler, message] {
            handler(message);
            // The sleep goes ahead once the handler has returned.
            if (message == PowerMessage::willSleep) {
                // Locked only after the handler has returned, so the handler itself can use the
                // session.
                std::lock_guard lock(mutex_);
                ++*acknowledged_;
            }
        });
}

// ---- login items and notifications

LoginStatus SimSession::loginStatus() const {
    std::lock_guard lock(mutex_);
    return login_;
}

Result<void> SimSession::setLoginRegistered(bool registered) {
    // A failure set in the studio applies to registering and unregistering alike and leaves the
    // status as it was.
    if (initial_.loginItems.failure) return Error(*initial_.loginItems.failure);
    std::lock_guard lock(mutex_);
    if (!registered)
        login_ = LoginStatus::notRegistered;
    else
        login_ = initial_.loginItems.needsApproval ? LoginStatus::requiresApproval : LoginStatus::enabled;
    return {};
}

bool SimSession::post(const Posted& notification) {
    // Nothing is recorded or written in this case, so posted() does not show the attempt.
    if (!initial_.notifications.available) return false;
    std::lock_guard lock(mutex_);
    // Recorded before the file is tried, so a file that cannot be written is reported but the
    // notification still counts as posted.
    posted_.push_back(notification);
    if (const auto& file = initial_.notifications.file) {
        nlohmann::json line = {
            {"title", notification.title}, {"text", notification.text}, {"sound", notification.sound}};
        // Opened anew in append mode for each notification while mutex_ is held, so lines posted
        // from several threads do not mix.
        std::ofstream out(*file, std::ios::app | std::ios::binary);
        // Written as one line of JSON per notification. Bytes that are not valid UTF-8 are
        // replaced; with the library's default setting they would throw.
        out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        // A file that could not be opened is noticed here as well, since writing to it fails too.
        if (!out) report("cannot write the notifications file " + file->string());
    }
    return true;
}

std::vector<SimSession::Posted> SimSession::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

}  // namespace roomtrace
