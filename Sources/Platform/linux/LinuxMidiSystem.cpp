/*
 * Lets the program play and receive MIDI through the ALSA sequencer as one client of it, and keeps
 * a list of the other clients' ports. createClient opens the sequencer, subscribes to its
 * announcements, scans what exists and then starts a reader thread; port calls made earlier are
 * refused. The reader turns announcements into model changes, which are posted as notifications,
 * and passes MIDI events straight to the read handler of the port they reached. Calls from outside
 * and the reader share the model, the port table and the connections under one mutex, which is
 * released before handlers run or notifications are posted.
 */
#include "Platform/linux/LinuxMidiSystem.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/OutsideNames.hpp"
#include "Platform/linux/AlsaMidiCodec.hpp"
#include "Platform/linux/AlsaMidiModel.hpp"
#include "Platform/linux/ThreadPost.hpp"
#include "UniqueFd.hpp"

namespace roomtrace {

namespace {

using alsamidi::Address;
using alsamidi::ClientFacts;
using alsamidi::PortFacts;

// Calls made before createClient succeeded.
constexpr int noClient = -ENODEV;
constexpr const char* sequencerDevice = "/dev/snd/seq";

// ALSA writes its own error texts to standard error unless told otherwise; the caller gets the
// status instead.
void discardAlsaError(const char*, int, const char*, int, const char*, ...) {}

// The error handler is one setting for the whole process, so it is installed once however many
// systems are made.
void silenceAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(discardAlsaError); });
}

// Wall clock time, taken when the reader picks the event up and not from the event's own time
// stamp. It can jump when the system clock is set.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Asks the card's control device for its driver name, so card 1 is opened as "hw:1". Nothing is
// returned when the card can't be opened, won't answer or has an empty name; the control handle is
// closed on each path after a successful open.
std::optional<std::string> cardDriver(int card) {
    snd_ctl_t* control = nullptr;
    std::string name = "hw:" + std::to_string(card);
    if (snd_ctl_open(&control, name.c_str(), SND_CTL_NONBLOCK) < 0) return std::nullopt;
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    std::optional<std::string> driver;
    if (snd_ctl_card_info(control, info) >= 0) {
        const char* text = snd_ctl_card_info_get_driver(info);
        if (text && *text) driver = text;
    }
    snd_ctl_close(control);
    return driver;
}

ClientFacts clientFactsOf(snd_seq_client_info_t* info) {
    ClientFacts facts;
    facts.client = snd_seq_client_info_get_client(info);
    facts.name = snd_seq_client_info_get_name(info);
    facts.kernel = snd_seq_client_info_get_type(info) == SND_SEQ_KERNEL_CLIENT;
    // ALSA reports -1 for a client without a process or a card. Card 0 is a real card, hence >= 0
    // here but > 0 for the pid.
    if (int pid = snd_seq_client_info_get_pid(info); pid > 0) facts.pid = pid;
    if (int card = snd_seq_client_info_get_card(info); card >= 0) facts.driver = cardDriver(card);
    return facts;
}

// The values are placed by position: client, port, name, capability, the same order createPort
// uses. A change to the order of PortFacts must reach both.
PortFacts portFactsOf(snd_seq_port_info_t* info) {
    return {snd_seq_port_info_get_client(info), snd_seq_port_info_get_port(info),
            snd_seq_port_info_get_name(info), snd_seq_port_info_get_capability(info)};
}

}  // namespace

struct LinuxMidiSystem::Impl {
    enum class PortKind { input, output, virtualSource, virtualDestination };
    struct OwnPort {
        PortKind kind;
        int port;
        // Null for output ports and virtual sources. Shared, so the reader can take a copy under
        // the mutex and call it after unlocking, even if the port is disposed meanwhile.
        std::shared_ptr<const ReadHandler> read;
    };
    using Connection = std::pair<int, std::pair<int, int>>;  // our port, the source's client and port

    Impl(EventLoop* eventLoop, std::string name) : eventLoop(eventLoop), sequencer(std::move(name)) {}
    ~Impl() { close(); }

    EventLoop* eventLoop;
    std::string sequencer;
    // Guards everything below and every sequencer call except the reader's event input.
    mutable std::mutex mutex;
    // Null until createClient has succeeded in full; the port and send calls test it and answer
    // noClient.
    snd_seq_t* seq = nullptr;
    int client = -1;
    alsamidi::ObjectModel model;
    // The ports made through createPort, by the ref given to the caller. Virtual endpoints are in
    // the model as well; input and output ports are found here alone.
    std::map<MidiRef, OwnPort> own;
    // The caller's value for each connected source, which dataEvent hands to the read handler.
    std::map<Connection, std::uint64_t> connections;
    std::shared_ptr<const NotifyHandler> notify;
    std::unique_ptr<ThreadPost> post;
    // Wakes the reader out of its endless poll when close wants it to end.
    UniqueFd stopFd;
    std::thread reader;

    // The reader must be gone before the sequencer is closed, since it reads from that handle
    // without the mutex. The mutex is not taken here: the reader may be waiting for it and could
    // then never be joined. For the same reason a read handler, which runs on the reader, must not
    // destroy the system. Does nothing if createClient never succeeded.
    void close() {
        if (reader.joinable()) {
            std::uint64_t one = 1;
            // The reader never reads the counter back, so it stays set and the stop is noticed
            // even when the reader is busy in a handler at this moment.
            [[maybe_unused]] auto written = ::write(stopFd.get(), &one, sizeof one);
            reader.join();
        }
        if (seq) snd_seq_close(std::exchange(seq, nullptr));
        stopFd.reset();
    }

    // Posts one batch as a single job, so its notes stay in order. The job holds its own share of
    // the handler. Notes are dropped when createClient was given no handler.
    void deliver(std::vector<MidiNotification> notes) const {
        if (notes.empty() || !notify || !post) return;
        post->post([handler = notify, notes = std::move(notes)] {
            for (const auto& note : notes) (*handler)(note);
        });
    }

    // Asks ALSA afresh; empty when the client has already gone. Call with the mutex held and the
    // sequencer open.
    std::optional<ClientFacts> clientFacts(int number) const {
        snd_seq_client_info_t* info;
        snd_seq_client_info_alloca(&info);
        if (snd_seq_get_any_client_info(seq, number, info) < 0) return std::nullopt;
        return clientFactsOf(info);
    }

    std::optional<PortFacts> portFacts(int number, int port) const {
        snd_seq_port_info_t* info;
        snd_seq_port_info_alloca(&info);
        if (snd_seq_get_any_port_info(seq, number, port, info) < 0) return std::nullopt;
        return portFactsOf(info);
    }

    // Fills the model with what exists at start. The notes the model returns are ignored, so
    // nothing already present is announced to the caller. Runs with the mutex held by
    // createClient.
    void scan() {
        snd_seq_client_info_t* clientInfo;
        snd_seq_port_info_t* portInfo;
        snd_seq_client_info_alloca(&clientInfo);
        snd_seq_port_info_alloca(&portInfo);
        // The query finds the next number above the one set, so -1 makes client 0 the first
        // answer; the ports below start over from -1 for each client.
        snd_seq_client_info_set_client(clientInfo, -1);
        while (snd_seq_query_next_client(seq, clientInfo) >= 0) {
            ClientFacts facts = clientFactsOf(clientInfo);
            model.clientStarted(facts);
            snd_seq_port_info_set_client(portInfo, facts.client);
            snd_seq_port_info_set_port(portInfo, -1);
            while (snd_seq_query_next_port(seq, portInfo) >= 0)
                model.portStarted(facts, portFactsOf(portInfo));
        }
    }

    // Runs on the reader. An announcement names just an address, so for starts and changes the
    // facts are looked up again; exits work from the numbers alone, as there is nothing left to
    // ask.
    void announced(const alsamidi::Announce& announce) {
        using Kind = alsamidi::Announce::Kind;
        std::vector<MidiNotification> notes;
        {
            std::lock_guard lock(mutex);
            switch (announce.kind) {
                case Kind::clientStart:
                case Kind::clientChange:
                    if (auto facts = clientFacts(announce.client)) notes = model.clientStarted(*facts);
                    break;
                case Kind::clientExit:
                    notes = model.clientExited(announce.client);
                    break;
                case Kind::portStart:
                case Kind::portChange: {
                    // Gone again by now: its exit announcement follows.
                    auto facts = clientFacts(announce.client);
                    auto port = portFacts(announce.client, announce.port);
                    if (facts && port) notes = model.portStarted(*facts, *port);
                    break;
                }
                case Kind::portExit:
                    notes = model.portExited(announce.client, announce.port);
                    break;
            }
        }
        deliver(std::move(notes));
    }

    // Finds the port the event was sent to and calls its handler with the bytes. With source 20:0
    // connected to our port 1 under the value 7, an event from 20:0 to port 1 arrives with 7.
    // Without such an entry, and for a virtual destination, the value is 0.
    void dataEvent(const snd_seq_event_t& event, double time) {
        std::vector<std::uint8_t> bytes = alsamidi::eventBytes(event);
        // Events that yield no MIDI bytes are passed over.
        if (bytes.empty()) return;
        std::shared_ptr<const ReadHandler> read;
        std::uint64_t connection = 0;
        {
            std::lock_guard lock(mutex);
            for (const auto& [ref, port] : own) {
                if (port.port != event.dest.port) continue;
                if (port.kind == PortKind::input) {
                    auto at = connections.find({port.port, {event.source.client, event.source.port}});
                    if (at != connections.end()) connection = at->second;
                } else if (port.kind != PortKind::virtualDestination) {
                    // Output ports and virtual sources take no input; `read` stays null and the
                    // event is dropped.
                    break;
                }
                read = port.read;
                break;
            }
        }
        // Called without the mutex, so the handler may itself send or ask for devices. It runs on
        // the reader, so a slow handler holds up later events and announcements.
        if (read && *read) (*read)({MidiPacket{std::move(bytes), time}}, connection);
    }

    // Waits for the sequencer or the stop signal, then empties the sequencer's queue. The first
    // lock also makes a new reader wait until createClient has finished.
    void readLoop() {
        std::vector<pollfd> fds;
        {
            std::lock_guard lock(mutex);
            int count = snd_seq_poll_descriptors_count(seq, POLLIN);
            fds.resize(static_cast<std::size_t>(count));
            count = snd_seq_poll_descriptors(seq, fds.data(), static_cast<unsigned>(count), POLLIN);
            fds.resize(static_cast<std::size_t>(std::max(count, 0)));
        }
        // Must stay the last entry, because the loop finds it with back().
        fds.push_back({stopFd.get(), POLLIN, 0});
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds.back().revents) return;
            // Read until nothing is left: ALSA fetches several events at once into its own buffer,
            // and poll would not report those already fetched. The handle is non-blocking, so an
            // empty queue returns an error and ends this loop.
            for (;;) {
                snd_seq_event_t* event = nullptr;
                int got = snd_seq_event_input(seq, &event);
                if (got == -ENOSPC) continue;  // the kernel dropped events it could not queue for us
                if (got < 0 || !event) break;
                if (event->source.client == SND_SEQ_CLIENT_SYSTEM &&
                    event->source.port == SND_SEQ_PORT_SYSTEM_ANNOUNCE) {
                    if (auto announce = alsamidi::announceOf(*event)) announced(*announce);
                } else {
                    dataEvent(*event, nowSeconds());
                }
            }
        }
    }

    // Sends one event now; waits a little while the receiver's queue is full.
    int output(snd_seq_event_t& event) {
        // Up to 21 tries with 20 waits between them of at most 50 ms each, so a receiver that
        // stays full costs about a second before -EAGAIN is returned. sendBytes holds the mutex
        // all this time. Other errors return at once.
        for (int attempt = 0;; ++attempt) {
            int result = snd_seq_event_output_direct(seq, &event);
            if (result >= 0) return 0;
            if (result != -EAGAIN || attempt == 20) return result;
            std::vector<pollfd> fds(static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq, POLLOUT)));
            int count = snd_seq_poll_descriptors(seq, fds.data(), static_cast<unsigned>(fds.size()), POLLOUT);
            ::poll(fds.data(), static_cast<nfds_t>(std::max(count, 0)), 50);
        }
    }

    // The kind must match too, so an input port's ref can't be used for sending. The pointer is
    // into `own` and holds only while the mutex does.
    const OwnPort* ownPort(MidiRef ref, PortKind kind) const {
        auto at = own.find(ref);
        return at != own.end() && at->second.kind == kind ? &at->second : nullptr;
    }

    // Makes the ALSA port, then gives it a ref. A virtual port takes the ref of its endpoint in
    // the model, so the caller's ref is the one found in sources() or destinations(). ALSA's
    // negative status is returned with ref 0.
    MidiResult createPort(const std::string& name, unsigned capability, PortKind kind,
                          std::shared_ptr<const ReadHandler> read) {
        std::vector<MidiNotification> notes;
        MidiResult result;
        {
            std::lock_guard lock(mutex);
            if (!seq) return {noClient, 0};
            bool isVirtual = kind == PortKind::virtualSource || kind == PortKind::virtualDestination;
            unsigned type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION |
                            (isVirtual ? SND_SEQ_PORT_TYPE_SOFTWARE : 0);
            int port = snd_seq_create_simple_port(seq, name.c_str(), capability, type);
            if (port < 0) return {port, 0};
            MidiRef ref = 0;
            if (isVirtual) {
                // Listed at once rather than when the reader sees the announcement.
                auto facts = clientFacts(client);
                if (facts) notes = model.portStarted(*facts, PortFacts{client, port, name, capability});
                auto endpointType =
                    kind == PortKind::virtualSource ? MidiObjectType::source : MidiObjectType::destination;
                if (auto endpoint = model.endpointAt({client, port}, endpointType)) ref = *endpoint;
            }
            // Input and output ports have no endpoint in the model, but take their number from it
            // so that all refs can share `own`.
            if (!ref) ref = model.allocate();
            own[ref] = {kind, port, std::move(read)};
            result = {0, ref};
        }
        deliver(std::move(notes));
        return result;
    }

    // With a destination the events go to that address, without one to whoever has subscribed to
    // the port. Returns -EINVAL for a wrong port or bytes that can't be encoded, -ENOENT for an
    // unknown destination.
    int sendBytes(MidiRef from, PortKind kind, std::optional<MidiRef> destination,
                  const std::vector<std::uint8_t>& bytes) {
        std::lock_guard lock(mutex);
        if (!seq) return noClient;
        const OwnPort* port = ownPort(from, kind);
        if (!port) return -EINVAL;
        std::optional<Address> address;
        if (destination) {
            address = model.addressOf(*destination, MidiObjectType::destination);
            if (!address) return -ENOENT;
        }
        // Encoded as a whole before the first event goes out, so refused bytes send nothing. If
        // output fails partway, the events before it have already been sent.
        auto encoded = alsamidi::encode(bytes);
        if (!encoded) return -EINVAL;
        for (auto& event : encoded->events) {
            snd_seq_ev_set_source(&event, port->port);
            if (address)
                snd_seq_ev_set_dest(&event, address->client, address->port);
            else
                snd_seq_ev_set_subs(&event);
            // Direct events bypass the sequencer's timed queues and are delivered at once.
            snd_seq_ev_set_direct(&event);
            if (int result = output(event); result < 0) return result;
        }
        return 0;
    }
};

LinuxMidiSystem::LinuxMidiSystem(EventLoop* loop, std::string sequencer)
    : impl_(std::make_unique<Impl>(loop, std::move(sequencer))) {}

LinuxMidiSystem::~LinuxMidiSystem() = default;

// Works on local handles until all that can fail in ALSA has succeeded, so after an error the
// object is unchanged and the call can be repeated. A second call after success gives -EBUSY.
int LinuxMidiSystem::createClient(const std::string& name, NotifyHandler notify) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (d.seq) return -EBUSY;
    // The system's sequencer is the kernel's device: without it, opening would fail the same way, after
    // loading the library and reading its whole configuration for nothing.
    if ((d.sequencer == "default" || d.sequencer == "hw") && ::access(sequencerDevice, F_OK) != 0)
        return -ENOENT;
    silenceAlsa();
    snd_seq_t* seq = nullptr;
    // Duplex for sending and receiving. Non-blocking mode is what lets the reader's inner loop end
    // and lets output limit its wait.
    if (int result = snd_seq_open(&seq, d.sequencer.c_str(), SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
        result < 0)
        return result;
    snd_seq_set_client_name(seq, name.c_str());
    // Other clients write into this port, hence the write capability; no-export keeps them from
    // making connections to it themselves.
    int announce = snd_seq_create_simple_port(
        seq, "announce", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT, SND_SEQ_PORT_TYPE_APPLICATION);
    int result = announce < 0 ? announce
                              : snd_seq_connect_from(seq, announce, SND_SEQ_CLIENT_SYSTEM,
                                                     SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    // Made only if the subscription worked, so the earlier error is kept and not replaced by
    // errno.
    UniqueFd stopFd(result < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (result >= 0 && !stopFd) result = -errno;
    if (result < 0) {
        snd_seq_close(seq);
        return result;
    }
    d.seq = seq;
    d.stopFd = std::move(stopFd);
    d.client = snd_seq_client_id(seq);
    // Comes after the subscription: a port that appears during the scan is also announced and
    // waits in the queue for the reader. The other way round it could be missed.
    d.scan();
    if (notify) {
        d.notify = std::make_shared<const NotifyHandler>(std::move(notify));
        d.post = std::make_unique<ThreadPost>(d.eventLoop);
    }
    // Started last, when all the fields it uses are set.
    d.reader = std::thread([&d] { d.readLoop(); });
    return 0;
}

// This and the queries below answer from the model and do not ask ALSA, so they show the state
// after the last announcement handled.
std::vector<MidiRef> LinuxMidiSystem::devices() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->model.devices();
}

std::vector<MidiRef> LinuxMidiSystem::entities(MidiRef device) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->model.entities(device);
}

std::vector<MidiRef> LinuxMidiSystem::sources() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->model.sources();
}

std::vector<MidiRef> LinuxMidiSystem::destinations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->model.destinations();
}

std::optional<MidiRef> LinuxMidiSystem::entityOf(MidiRef endpoint) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->model.entityOf(endpoint);
}

std::optional<MidiRef> LinuxMidiSystem::deviceOf(MidiRef entity) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->model.deviceOf(entity);
}

// The model is asked first: a virtual endpoint is in both tables and should be reported as a
// source or destination, not as other.
std::optional<MidiObjectType> LinuxMidiSystem::typeOf(MidiRef object) const {
    std::lock_guard lock(impl_->mutex);
    if (auto type = impl_->model.typeOf(object)) return type;
    // This client's own input and output ports.
    if (impl_->own.count(object)) return MidiObjectType::other;
    return std::nullopt;
}

// Names can come from other programs and devices, so each text passes through OutsideNames before
// it is handed out.
std::optional<std::string> LinuxMidiSystem::stringProperty(MidiRef object, MidiProperty property) const {
    std::lock_guard lock(impl_->mutex);
    auto text = impl_->model.stringProperty(object, property);
    if (text) *text = OutsideNames::cleaned(*text);
    return text;
}

std::optional<std::int64_t> LinuxMidiSystem::integerProperty(MidiRef object, MidiProperty property) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->model.integerProperty(object, property);
}

// Capabilities are seen from the other side: a port we read from is one that others write to.
// `read` is called on the reader thread.
MidiResult LinuxMidiSystem::createInputPort(const std::string& name, ReadHandler read) {
    // Hidden from other programs: only this client connects sources to it.
    return impl_->createPort(name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT, Impl::PortKind::input,
                             std::make_shared<const ReadHandler>(std::move(read)));
}

MidiResult LinuxMidiSystem::createOutputPort(const std::string& name) {
    return impl_->createPort(name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_NO_EXPORT, Impl::PortKind::output,
                             nullptr);
}

// Connecting the same source again replaces its value: after 7 and then 9, ALSA answers -EBUSY and
// events carry 9. The mutex covers both steps, so an event arriving right after the subscription
// finds its value.
int LinuxMidiSystem::connectSource(MidiRef inputPort, MidiRef source, std::uint64_t connection) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (!d.seq) return noClient;
    const Impl::OwnPort* port = d.ownPort(inputPort, Impl::PortKind::input);
    if (!port) return -EINVAL;
    auto address = d.model.addressOf(source, MidiObjectType::source);
    if (!address) return -ENOENT;
    int result = snd_seq_connect_from(d.seq, port->port, address->client, address->port);
    if (result < 0 && result != -EBUSY) return result;  // EBUSY: connected already; the value is updated
    d.connections[{port->port, {address->client, address->port}}] = connection;
    return 0;
}

// The entry is removed even if ALSA then reports an error. An event from this source still in the
// queue reaches the handler with the value 0.
int LinuxMidiSystem::disconnectSource(MidiRef inputPort, MidiRef source) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (!d.seq) return noClient;
    const Impl::OwnPort* port = d.ownPort(inputPort, Impl::PortKind::input);
    if (!port) return -EINVAL;
    auto address = d.model.addressOf(source, MidiObjectType::source);
    if (!address) return -ENOENT;
    d.connections.erase({port->port, {address->client, address->port}});
    int result = snd_seq_disconnect_from(d.seq, port->port, address->client, address->port);
    return result < 0 ? result : 0;
}

int LinuxMidiSystem::send(MidiRef outputPort, MidiRef destination, const std::vector<std::uint8_t>& bytes) {
    return impl_->sendBytes(outputPort, Impl::PortKind::output, destination, bytes);
}

// The subscription capability lets other programs connect to the port, and without no-export it is
// open to them.
MidiResult LinuxMidiSystem::createVirtualSource(const std::string& name) {
    return impl_->createPort(name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                             Impl::PortKind::virtualSource, nullptr);
}

MidiResult LinuxMidiSystem::createVirtualDestination(const std::string& name, ReadHandler read) {
    return impl_->createPort(name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                             Impl::PortKind::virtualDestination,
                             std::make_shared<const ReadHandler>(std::move(read)));
}

// Sends the bytes out of the virtual source to its subscribers, as if a device had just produced
// them.
int LinuxMidiSystem::received(MidiRef virtualSource, const std::vector<std::uint8_t>& bytes) {
    return impl_->sendBytes(virtualSource, Impl::PortKind::virtualSource, std::nullopt, bytes);
}

// Removes virtual endpoints; other refs give -EINVAL. If ALSA refuses to delete the port, both
// tables stay as they were.
int LinuxMidiSystem::disposeEndpoint(MidiRef endpoint) {
    Impl& d = *impl_;
    std::vector<MidiNotification> notes;
    {
        std::lock_guard lock(d.mutex);
        if (!d.seq) return noClient;
        auto at = d.own.find(endpoint);
        if (at == d.own.end() || (at->second.kind != Impl::PortKind::virtualSource &&
                                  at->second.kind != Impl::PortKind::virtualDestination))
            return -EINVAL;
        int port = at->second.port;
        if (int result = snd_seq_delete_simple_port(d.seq, port); result < 0) return result;
        d.own.erase(at);
        // Taken off the lists now, without waiting for the reader to see the port's exit
        // announcement.
        notes = d.model.portExited(d.client, port);
    }
    d.deliver(std::move(notes));
    return 0;
}

}  // namespace roomtrace
