// The ALSA sequencer backend: the ports of the other sequencer clients as
// sources and destinations (hardware, software synthesizers, virtual
// keyboards, Midi Through). The layer is one sequencer client, "tessmidi",
// with one port of its own that is subscribed to the sources someone listens
// to and that sends to the destinations directly.
//
// Threads, and what each touches:
//   - Callers of CoreMIDI, on their own threads:
//       refresh()             re-reads the port list after a port announcement;
//                             stateMutex_ (published_, the subscriptions)
//       connectionsChanged()  subscribes our port to a source or ends it;
//                             stateMutex_, and listenMutex_ for listening_
//       send()                subscribes our port to the destination at the
//                             first send, encodes and writes events; the
//                             destination's Outlet mutex (one sender per
//                             destination, in call order), writeMutex_ around
//                             each write only, outletsMutex_ for the map
//   - The input thread, ours: the only reader of the sequencer's input. It
//     counts port announcements (generation_), notes the ports and clients
//     that ended (exits_, under exitsMutex_), decodes the events of the
//     sources in listening_ (under listenMutex_) and hands them to
//     Layer::received(). It polls with a timeout so that it can stop.
//   libasound keeps a handle's input and output buffers apart, and queries and
//   subscriptions are single ioctls, so these may run at once on one handle.
//
// Virtual endpoints of the layer's clients are ports of our client that
// others may subscribe to (aconnect, aseqdump -p): a virtual source's port is
// readable, and what the client pushes out of it goes to its subscribers, paced
// like any other send; a virtual destination's port is writable, and the input
// thread hands what arrives at it to the layer as the destination's input.
// They are under virtualMutex_; a port's sender holds its Outlet's mutex.
//
// Who frees what: the layer keeps a started backend for the life of the
// process, and the backend keeps the handle, the thread, the decoder and the
// outlets. A backend that fails to start frees them in its destructor; the
// library stays loaded either way (see AlsaLibrary). Endpoints are the
// layer's: published with addEndpoint(), withdrawn with removeEndpoint()
// when their port goes.
//
// A port that comes or goes is announced on the System client's announce
// port, to which our port is subscribed: the input thread counts the
// announcements and the next refresh() re-reads the list. So that one that
// is still waiting in our input is not missed, refresh() first lets the
// input thread take in what is waiting; with nothing waiting and nothing
// announced it costs one poll().
//
// Flow control: the sequencer drops an event when the receiving client's
// input pool is full, and a client that overflowed loses everything waiting
// in its input; a card's driver drops what does not fit in its raw MIDI
// buffer. So before each event the sender makes sure that the clients the
// event will land in (the destination itself, or for Midi Through the
// programs subscribed to it) have room in their pools, and sends to a card's
// port no faster than a MIDI cable carries it, after a burst that its buffer
// takes. SysEx goes out in chunks of kSysExChunk bytes, so any length fits.
#include "../Backend.h"
#include "../Diagnostics.h"
#include "../Layer.h"
#include "AlsaLibrary.h"
#include "AlsaNames.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace midiplatform {

namespace {

constexpr const char* kSequencerDevice = "/dev/snd/seq";
constexpr int kInputPoolCells = 2000;            // the most a client may ask for
constexpr size_t kSysExChunk = 256;              // bytes of SysEx per event
constexpr int kPoolMargin = 32;                  // cells left for other senders
constexpr int kPollTimeoutMs = 200;              // how soon the input thread sees a stop
constexpr auto kRefreshWait = std::chrono::milliseconds(100);
constexpr auto kStallLimit = std::chrono::seconds(5);  // a receiver that reads nothing for so long
constexpr auto kRoomPoll = std::chrono::microseconds(200);
// A card's port leads to a MIDI cable (31250 baud, ten bits a byte) or to
// something that passes it on at that speed; its driver's buffer (4 KB by
// default) takes a burst, of which we use half and leave the rest to others.
constexpr double kWireBytesPerSecond = 3125;
constexpr double kWireBurst = 2048;

// The sequencer's answer to "how full is client N's pool", as the kernel
// defines it (its own header clashes with libasound's, which has no call for
// another client's pool).
struct ClientPool {
    int client;
    int output_pool;
    int input_pool;
    int output_room;
    int output_free;
    int input_free;
    char reserved[64];
};
constexpr unsigned long kGetClientPool = _IOWR('S', 0x4b, ClientPool);

// A port's address in a tag or a map key: client and port are 8 bits each.
// A destination's tag adds a publication serial above them, so that the
// encoder of a port that vanished is not reused by a new port at its address.
uint32_t addressKey(int client, int port) { return (uint32_t(client) << 8) | uint32_t(port); }
int clientOf(uint32_t key) { return int((key >> 8) & 0xFF); }
int portOf(uint32_t key) { return int(key & 0xFF); }

std::string addressText(uint32_t key) { return std::to_string(clientOf(key)) + ":" + std::to_string(portOf(key)); }

// The cells of the receiving pool that one event takes: one for the event,
// and for variable-length data as many more as the data fills.
int cellsFor(const snd_seq_event_t& event) {
    if (!snd_seq_ev_is_variable(&event)) return 1;
    size_t length = event.data.ext.len;
    return 1 + int((length + sizeof(snd_seq_event_t) - 1) / sizeof(snd_seq_event_t));
}

class AlsaBackend : public Backend {
public:
    explicit AlsaBackend(const char* soname) : soname_(soname) {}
    ~AlsaBackend() override;

    const char* name() const override { return "alsa"; }
    bool start(Layer& layer) override;
    void refresh() override;
    void send(MIDIEndpointRef destination, uintptr_t tag, const MIDIPacketList* list) override;
    void connectionsChanged(MIDIEndpointRef source, uintptr_t tag, int connections) override;
    std::string publishVirtual(MIDIEndpointRef endpoint, EndpointKind kind, const std::string& name) override;
    void withdrawVirtual(MIDIEndpointRef endpoint) override;
    void sendFromVirtual(MIDIEndpointRef source, const MIDIPacketList* list) override;

private:
    struct Published {
        MIDIEndpointRef ref = 0;
        std::string clientName;
        std::string portName;
        int ordinal = 1;
    };
    using PublishedKey = std::pair<EndpointKind, uint32_t>;

    // One destination's side of sending: its encoder, whether our port is
    // subscribed to it, and for a card's port the bytes its cable takes now.
    struct Outlet {
        std::mutex mutex;  // one sender at a time, lists in call order
        snd_midi_event_t* parser = nullptr;
        uint32_t serial = 0;
        bool subscribed = false;
        double wireCredit = kWireBurst;
        Clock::time_point wireTime = Clock::now();
    };

    // Where one destination's events land, looked up at each send: programs
    // whose input pools to watch (`known` free cells, counted down, queried
    // again when they run out), or a card's driver to pace at cable speed.
    struct Room {
        std::vector<int> clients;
        int known = 0;
        bool wire = false;
    };

    // Where an event goes: from our port `port` to one port (`key`), or to
    // the subscribers of `port`.
    struct Target {
        int port;
        uint32_t key;
        bool subscribers;
    };

    // A port of ours that stands for a virtual endpoint of the layer.
    struct VirtualPort {
        EndpointKind kind = EndpointKind::Source;
        int port = -1;
        bool withdrawn = false;  // under outlet.mutex
        Outlet outlet;           // a source's sending side
    };

    void report(const std::string& what, int error) const;
    void enumerateLocked();
    void publishLocked(EndpointKind kind, uint32_t key, const std::string& clientName, const std::string& portName);
    bool pollShowsInput();
    void waitForInputPasses();
    void inputLoop();
    void handleInput(const snd_seq_event_t* event, std::vector<Byte>& list);
    // To a source's input ports, or to a virtual destination's read callback.
    void deliver(MIDIEndpointRef endpoint, const Byte* data, size_t length, std::vector<Byte>& list);
    MIDIEndpointRef virtualDestinationAt(int port);
    bool poolOf(int client, ClientPool& pool) const;
    Room receiversOf(uint32_t key) const;
    Room subscribersOf(int port) const;
    std::string targetText(const Target& target) const;
    bool waitForRoom(Room& room, int cells, const Target& target);
    void paceToWire(Outlet& outlet, size_t bytes);
    bool write(snd_seq_event_t& event, const Target& target, Outlet& outlet, Room& room);
    void encodeAndWrite(Outlet& outlet, const MIDIPacketList* list, const Target& target, Room& room);
    Outlet& outletFor(uint32_t key);

    const char* soname_;
    Layer* layer_ = nullptr;
    std::unique_ptr<AlsaLibrary> lib_;
    snd_seq_t* seq_ = nullptr;
    int ownClient_ = -1;
    int ownPort_ = -1;
    std::vector<pollfd> pollFds_;

    std::mutex stateMutex_;
    std::map<PublishedKey, Published> published_;
    uint32_t nextSerial_ = 0;
    std::atomic<uint64_t> generation_{1};     // bumped by the input thread per announcement
    std::atomic<uint64_t> enumeratedGeneration_{0};  // the generation the port list shows

    // Ports and clients that ended since the last enumeration, from their
    // announcements: their addresses may already be taken by new ones.
    struct Exits {
        std::set<uint32_t> ports;
        std::set<int> clients;
    };
    std::mutex exitsMutex_;
    Exits exits_;

    std::mutex listenMutex_;
    std::map<uint32_t, MIDIEndpointRef> listening_;  // subscribed source address -> endpoint

    std::mutex outletsMutex_;                  // the map, not the outlets
    std::map<uint32_t, std::unique_ptr<Outlet>> outlets_;  // by destination address, never erased
    std::mutex writeMutex_;                    // libasound's output buffer: one write at a time

    std::mutex virtualMutex_;                  // the two maps, not the ports
    std::map<MIDIEndpointRef, std::shared_ptr<VirtualPort>> virtualPorts_;
    std::map<int, MIDIEndpointRef> virtualDestinations_;  // by our port number

    snd_midi_event_t* decoder_ = nullptr;      // input thread only
    std::atomic<bool> stopping_{false};
    std::thread inputThread_;
    // A pass of the input thread reads until nothing is left.
    std::mutex passMutex_;
    std::condition_variable passDone_;
    uint64_t passesBegun_ = 0;
    uint64_t passesDone_ = 0;
    bool inPass_ = false;
};

AlsaBackend::~AlsaBackend() {
    stopping_ = true;
    if (inputThread_.joinable()) inputThread_.join();
    if (lib_) {
        for (auto& entry : outlets_)
            if (entry.second->parser != nullptr) lib_->snd_midi_event_free(entry.second->parser);
        for (auto& entry : virtualPorts_)
            if (entry.second->outlet.parser != nullptr) lib_->snd_midi_event_free(entry.second->outlet.parser);
        if (decoder_ != nullptr) lib_->snd_midi_event_free(decoder_);
        if (seq_ != nullptr) lib_->snd_seq_close(seq_);
    }
}

void AlsaBackend::report(const std::string& what, int error) const {
    midiplatform::report(Severity::Warning, name(), "%s: %s", what.c_str(), lib_->snd_strerror(error));
}

bool AlsaBackend::start(Layer& layer) {
    layer_ = &layer;
    std::string why;
    lib_ = AlsaLibrary::open(soname_, why);
    if (!lib_) return false;  // no libasound here: nothing to say
    // No sequencer device is the normal case on many machines, so that too
    // passes in silence. Asked to open a missing device, libasound would
    // print its complaint through its error handler, which is the process's
    // (a JVM's own sound code may have set it), so look first.
    if (access(kSequencerDevice, F_OK) != 0) return false;
    if (lib_->snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
        seq_ = nullptr;
        return false;
    }
    int error = lib_->snd_seq_set_client_name(seq_, kClientName);
    if (error < 0) report("snd_seq_set_client_name", error);
    ownClient_ = lib_->snd_seq_client_id(seq_);
    // A larger input pool lets a burst of input wait while this thread is
    // not scheduled; the default is a few hundred cells.
    error = lib_->snd_seq_set_client_pool_input(seq_, kInputPoolCells);
    if (error < 0) report("snd_seq_set_client_pool_input", error);
    // Room in libasound's buffer for the longest event the pool can hold, so
    // that every event that reaches us can be read.
    error = lib_->snd_seq_set_input_buffer_size(seq_, (kInputPoolCells + 1) * sizeof(snd_seq_event_t));
    if (error < 0) report("snd_seq_set_input_buffer_size", error);
    // Others cannot subscribe to this port (no SUBS caps), nor do they list it:
    // it is ours for reading the sources we subscribe it to, and for sending.
    ownPort_ = lib_->snd_seq_create_simple_port(seq_, kClientName, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE,
                                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (ownPort_ < 0) {
        report("snd_seq_create_simple_port", ownPort_);
        return false;
    }
    error = lib_->snd_seq_connect_from(seq_, ownPort_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    if (error < 0) {
        report("snd_seq_connect_from the announce port", error);
        return false;
    }
    int count = lib_->snd_seq_poll_descriptors_count(seq_, POLLIN);
    if (count < 1) {
        report("snd_seq_poll_descriptors_count", count < 0 ? count : -ENODEV);
        return false;
    }
    pollFds_.resize(size_t(count));
    lib_->snd_seq_poll_descriptors(seq_, pollFds_.data(), unsigned(count), POLLIN);
    error = lib_->snd_midi_event_new(0, &decoder_);
    if (error < 0) {
        decoder_ = nullptr;
        report("snd_midi_event_new", error);
        return false;
    }
    // Every event decodes with its status byte: the bytes of one event are a
    // whole message whatever came before.
    lib_->snd_midi_event_no_status(decoder_, 1);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        enumerateLocked();
    }
    try {
        inputThread_ = std::thread(&AlsaBackend::inputLoop, this);
    } catch (...) {
        midiplatform::report(Severity::Warning, name(), "no input thread");
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (auto& entry : published_) layer_->removeEndpoint(entry.second.ref);
        published_.clear();
        return false;
    }
    return true;
}

// ---- the port list ----

bool AlsaBackend::pollShowsInput() {
    std::vector<pollfd> fds = pollFds_;
    for (auto& fd : fds) fd.revents = 0;
    return poll(fds.data(), nfds_t(fds.size()), 0) > 0;
}

void AlsaBackend::waitForInputPasses() {
    // Input is waiting, and it may be an announcement that a port came or
    // went just now. A pass under way reads it before it ends (it reads until
    // nothing is left); else the next pass, which the input makes begin at
    // once, does.
    std::unique_lock<std::mutex> lock(passMutex_);
    uint64_t target = inPass_ ? passesBegun_ : passesBegun_ + 1;
    passDone_.wait_for(lock, kRefreshWait, [&] { return passesDone_ >= target; });
}

void AlsaBackend::refresh() {
    if (pollShowsInput()) waitForInputPasses();
    if (generation_.load() == enumeratedGeneration_.load()) return;
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (generation_.load() != enumeratedGeneration_.load()) enumerateLocked();
}

void AlsaBackend::enumerateLocked() {
    uint64_t generation = generation_.load();
    struct Port {
        EndpointKind kind;
        uint32_t key;
        std::string clientName, portName;
    };
    std::vector<Port> present;

    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    if (lib_->snd_seq_client_info_malloc(&client) < 0 || lib_->snd_seq_port_info_malloc(&port) < 0) {
        if (client != nullptr) lib_->snd_seq_client_info_free(client);
        return;  // no memory: try again at the next refresh
    }
    Exits exits;
    {
        std::lock_guard<std::mutex> lock(exitsMutex_);
        std::swap(exits, exits_);
    }
    lib_->snd_seq_client_info_set_client(client, -1);
    while (lib_->snd_seq_query_next_client(seq_, client) >= 0) {
        int clientId = lib_->snd_seq_client_info_get_client(client);
        if (clientId == SND_SEQ_CLIENT_SYSTEM || clientId == ownClient_) continue;
        std::string clientName = lib_->snd_seq_client_info_get_name(client);
        lib_->snd_seq_port_info_set_client(port, clientId);
        lib_->snd_seq_port_info_set_port(port, -1);
        while (lib_->snd_seq_query_next_port(seq_, port) >= 0) {
            unsigned caps = lib_->snd_seq_port_info_get_capability(port);
            if (caps & SND_SEQ_PORT_CAP_NO_EXPORT) continue;  // the port asks not to be shown
            uint32_t key = addressKey(clientId, lib_->snd_seq_port_info_get_port(port));
            std::string portName = lib_->snd_seq_port_info_get_name(port);
            const unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
            const unsigned writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
            if ((caps & readable) == readable) present.push_back({EndpointKind::Source, key, clientName, portName});
            if ((caps & writable) == writable)
                present.push_back({EndpointKind::Destination, key, clientName, portName});
        }
    }
    lib_->snd_seq_port_info_free(port);
    lib_->snd_seq_client_info_free(client);

    // Withdraw what went, or went and came back at the same address (a new
    // port, though it may have the old one's names: the sequencer ended our
    // subscriptions to the old one), then publish what is new, in address
    // order. A port that was renamed stays as it was published.
    std::set<PublishedKey> keep;
    for (const Port& p : present) {
        if (exits.ports.count(p.key) != 0 || exits.clients.count(clientOf(p.key)) != 0) continue;
        if (published_.count({p.kind, p.key}) != 0) keep.insert({p.kind, p.key});
    }
    for (auto it = published_.begin(); it != published_.end();) {
        if (keep.count(it->first) != 0) {
            ++it;
            continue;
        }
        if (it->first.first == EndpointKind::Source) {
            std::lock_guard<std::mutex> lock(listenMutex_);
            listening_.erase(it->first.second);  // the sequencer ended the subscription with the port
        }
        layer_->removeEndpoint(it->second.ref);
        it = published_.erase(it);
    }
    for (const Port& p : present) {
        if (published_.count({p.kind, p.key}) == 0) publishLocked(p.kind, p.key, p.clientName, p.portName);
    }
    enumeratedGeneration_ = generation;
}

void AlsaBackend::publishLocked(EndpointKind kind, uint32_t key, const std::string& clientName,
                                const std::string& portName) {
    std::set<int> taken;
    for (const auto& entry : published_) {
        const Published& other = entry.second;
        if (entry.first.first == kind && other.clientName == clientName && other.portName == portName)
            taken.insert(other.ordinal);
    }
    int ordinal = 1;
    while (taken.count(ordinal) != 0) ++ordinal;
    uint32_t serial = ++nextSerial_ & 0xFFFF;
    uintptr_t tag = (uintptr_t(serial) << 16) | key;
    Published entry;
    entry.clientName = clientName;
    entry.portName = portName;
    entry.ordinal = ordinal;
    entry.ref = layer_->addEndpoint(this, kind, alsaPortProperties(clientName, portName, ordinal), tag);
    published_[{kind, key}] = entry;
}

// ---- input ----

void AlsaBackend::connectionsChanged(MIDIEndpointRef source, uintptr_t tag, int connections) {
    uint32_t key = uint32_t(tag & 0xFFFF);
    std::lock_guard<std::mutex> state(stateMutex_);
    // The port may have gone since the layer looked it up.
    auto it = published_.find({EndpointKind::Source, key});
    if (it == published_.end() || it->second.ref != source) return;
    bool listening;
    {
        std::lock_guard<std::mutex> lock(listenMutex_);
        listening = listening_.count(key) != 0;
    }
    if (connections > 0 && !listening) {
        int error = lib_->snd_seq_connect_from(seq_, ownPort_, clientOf(key), portOf(key));
        // Busy: subscribed already (to a port that took the address of one
        // we listened to, before the list caught up).
        if (error < 0 && error != -EBUSY) {
            report("snd_seq_connect_from " + addressText(key), error);
            return;
        }
        std::lock_guard<std::mutex> lock(listenMutex_);
        listening_[key] = source;
    } else if (connections == 0 && listening) {
        {
            std::lock_guard<std::mutex> lock(listenMutex_);
            listening_.erase(key);
        }
        int error = lib_->snd_seq_disconnect_from(seq_, ownPort_, clientOf(key), portOf(key));
        if (error < 0) report("snd_seq_disconnect_from " + addressText(key), error);
    }
}

void AlsaBackend::inputLoop() {
    pthread_setname_np(pthread_self(), "tessmidi alsa");
    std::vector<Byte> list;  // reused for every packet list handed to the layer
    std::vector<pollfd> fds = pollFds_;
    while (!stopping_) {
        for (auto& fd : fds) fd.revents = 0;
        int ready = poll(fds.data(), nfds_t(fds.size()), kPollTimeoutMs);
        if (ready < 0 && errno != EINTR) {
            report("poll on the sequencer", -errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollTimeoutMs));
        }
        {
            std::lock_guard<std::mutex> lock(passMutex_);
            ++passesBegun_;
            inPass_ = true;
        }
        for (;;) {
            snd_seq_event_t* event = nullptr;
            int result = lib_->snd_seq_event_input(seq_, &event);
            if (result == -EAGAIN) break;
            if (result == -ENOSPC) {
                // The sequencer dropped events for us and emptied our input.
                report("snd_seq_event_input (our input overran, events were lost)", result);
                break;
            }
            if (result < 0) {
                report("snd_seq_event_input", result);
                break;
            }
            if (event != nullptr) handleInput(event, list);
        }
        {
            std::lock_guard<std::mutex> lock(passMutex_);
            ++passesDone_;
            inPass_ = false;
        }
        passDone_.notify_all();
    }
}

void AlsaBackend::handleInput(const snd_seq_event_t* event, std::vector<Byte>& list) {
    if (event->source.client == SND_SEQ_CLIENT_SYSTEM) {
        if (event->source.port != SND_SEQ_PORT_SYSTEM_ANNOUNCE || event->type < SND_SEQ_EVENT_CLIENT_START ||
            event->type > SND_SEQ_EVENT_PORT_CHANGE)
            return;
        if (event->type == SND_SEQ_EVENT_PORT_EXIT || event->type == SND_SEQ_EVENT_CLIENT_EXIT) {
            std::lock_guard<std::mutex> lock(exitsMutex_);
            if (event->type == SND_SEQ_EVENT_PORT_EXIT)
                exits_.ports.insert(addressKey(event->data.addr.client, event->data.addr.port));
            else
                exits_.clients.insert(event->data.addr.client);
        }
        ++generation_;
        layer_->setupMayHaveChanged();
        return;
    }
    // Sent to one of our virtual destinations' ports (by a subscriber or
    // directly), or to our own port by a source we listen to.
    MIDIEndpointRef endpoint = 0;
    if (event->dest.port != ownPort_) {
        endpoint = virtualDestinationAt(event->dest.port);
    } else {
        std::lock_guard<std::mutex> lock(listenMutex_);
        auto it = listening_.find(addressKey(event->source.client, event->source.port));
        if (it != listening_.end()) endpoint = it->second;
    }
    if (endpoint == 0) return;  // withdrawn, or a sender we do not listen to (any more)
    if (event->type == SND_SEQ_EVENT_SYSEX) {
        // A chunk of SysEx: its bytes are the MIDI bytes, with no limit on length.
        size_t length = event->data.ext.len;
        if (length > 0) deliver(endpoint, static_cast<const Byte*>(event->data.ext.ptr), length, list);
        return;
    }
    unsigned char bytes[16];
    long length = lib_->snd_midi_event_decode(decoder_, bytes, sizeof bytes, event);
    // Else not MIDI (-ENOENT): none of ours.
    if (length > 0) deliver(endpoint, bytes, size_t(length), list);
}

void AlsaBackend::deliver(MIDIEndpointRef endpoint, const Byte* data, size_t length, std::vector<Byte>& list) {
    // One packet list per event; a packet holds at most 65535 bytes.
    const size_t maxPacket = 0xFFFF;
    UInt32 packets = UInt32((length + maxPacket - 1) / maxPacket);
    list.resize(kMIDIPacketListHeaderSize + packets * kMIDIPacketHeaderSize + length);
    Byte* out = list.data();
    std::memcpy(out, &packets, sizeof packets);
    out += kMIDIPacketListHeaderSize;
    while (length > 0) {
        UInt16 size = UInt16(std::min(length, maxPacket));
        MIDITimeStamp now = 0;
        std::memcpy(out, &now, sizeof now);
        std::memcpy(out + sizeof now, &size, sizeof size);
        std::memcpy(out + kMIDIPacketHeaderSize, data, size);
        out += kMIDIPacketHeaderSize + size;
        data += size;
        length -= size;
    }
    layer_->received(endpoint, reinterpret_cast<const MIDIPacketList*>(list.data()));
}

// ---- output ----

bool AlsaBackend::poolOf(int client, ClientPool& pool) const {
    // libasound asks only for its own client's pool; the sequencer answers
    // for any client.
    std::memset(&pool, 0, sizeof pool);
    pool.client = client;
    return ioctl(pollFds_[0].fd, kGetClientPool, &pool) == 0;
}

AlsaBackend::Room AlsaBackend::receiversOf(uint32_t key) const {
    // A program's port: its own input pool. A kernel port (no input pool)
    // either hands events to a card's driver, or passes them on to the
    // programs subscribed to it, as Midi Through does.
    Room room;
    ClientPool pool;
    if (poolOf(clientOf(key), pool) && pool.input_pool > 0) {
        room.clients.push_back(clientOf(key));
        return room;
    }
    snd_seq_client_info_t* info = nullptr;
    if (lib_->snd_seq_client_info_malloc(&info) >= 0) {
        // A sound card's port: its driver writes to a raw MIDI buffer and
        // drops, with no word to us, what does not fit.
        room.wire = lib_->snd_seq_get_any_client_info(seq_, clientOf(key), info) >= 0 &&
                    lib_->snd_seq_client_info_get_card(info) >= 0;
        lib_->snd_seq_client_info_free(info);
        if (room.wire) return room;
    }
    snd_seq_query_subscribe_t* query = nullptr;
    if (lib_->snd_seq_query_subscribe_malloc(&query) < 0) return room;
    snd_seq_addr_t root{};
    root.client = static_cast<unsigned char>(clientOf(key));
    root.port = static_cast<unsigned char>(portOf(key));
    lib_->snd_seq_query_subscribe_set_root(query, &root);
    lib_->snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
    lib_->snd_seq_query_subscribe_set_index(query, 0);
    while (lib_->snd_seq_query_port_subscribers(seq_, query) >= 0) {
        int subscriber = lib_->snd_seq_query_subscribe_get_addr(query)->client;
        if (poolOf(subscriber, pool) && pool.input_pool > 0 &&
            std::find(room.clients.begin(), room.clients.end(), subscriber) == room.clients.end())
            room.clients.push_back(subscriber);
        lib_->snd_seq_query_subscribe_set_index(query, lib_->snd_seq_query_subscribe_get_index(query) + 1);
    }
    lib_->snd_seq_query_subscribe_free(query);
    return room;
}

AlsaBackend::Room AlsaBackend::subscribersOf(int port) const {
    // Where the events of one of our ports land: wherever each subscriber's
    // events land.
    Room room;
    snd_seq_query_subscribe_t* query = nullptr;
    if (lib_->snd_seq_query_subscribe_malloc(&query) < 0) return room;
    snd_seq_addr_t root{};
    root.client = static_cast<unsigned char>(ownClient_);
    root.port = static_cast<unsigned char>(port);
    lib_->snd_seq_query_subscribe_set_root(query, &root);
    lib_->snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
    lib_->snd_seq_query_subscribe_set_index(query, 0);
    while (lib_->snd_seq_query_port_subscribers(seq_, query) >= 0) {
        const snd_seq_addr_t* subscriber = lib_->snd_seq_query_subscribe_get_addr(query);
        Room theirs = receiversOf(addressKey(subscriber->client, subscriber->port));
        for (int client : theirs.clients)
            if (std::find(room.clients.begin(), room.clients.end(), client) == room.clients.end())
                room.clients.push_back(client);
        room.wire = room.wire || theirs.wire;
        lib_->snd_seq_query_subscribe_set_index(query, lib_->snd_seq_query_subscribe_get_index(query) + 1);
    }
    lib_->snd_seq_query_subscribe_free(query);
    return room;
}

std::string AlsaBackend::targetText(const Target& target) const {
    if (target.subscribers) return "the subscribers of " + addressText(addressKey(ownClient_, target.port));
    return addressText(target.key);
}

bool AlsaBackend::waitForRoom(Room& room, int cells, const Target& target) {
    if (room.clients.empty()) return true;
    if (room.known >= cells + kPoolMargin) {
        room.known -= cells;
        return true;
    }
    auto stallDeadline = Clock::now() + kStallLimit;
    int lastFree = -1;
    for (;;) {
        int freeCells = INT32_MAX;
        int need = cells + kPoolMargin;
        for (int client : room.clients) {
            ClientPool pool;
            if (!poolOf(client, pool)) continue;  // gone: its events go nowhere
            freeCells = std::min(freeCells, pool.input_free);
            need = std::min(need, pool.input_pool);  // a small pool has to be empty
        }
        if (freeCells >= need) {
            room.known = freeCells == INT32_MAX ? INT32_MAX / 2 : freeCells - cells;
            return true;
        }
        if (freeCells > lastFree) stallDeadline = Clock::now() + kStallLimit;
        lastFree = freeCells;
        if (Clock::now() >= stallDeadline) {
            midiplatform::report(Severity::Warning, name(), "sending to %s: a receiver read nothing for %d s",
                                 targetText(target).c_str(), int(kStallLimit.count()));
            return false;
        }
        std::this_thread::sleep_for(kRoomPoll);
    }
}

void AlsaBackend::paceToWire(Outlet& outlet, size_t bytes) {
    // A bucket that fills at cable speed and holds kWireBurst bytes.
    for (;;) {
        Clock::time_point now = Clock::now();
        double elapsed = std::chrono::duration<double>(now - outlet.wireTime).count();
        outlet.wireCredit = std::min(kWireBurst, outlet.wireCredit + elapsed * kWireBytesPerSecond);
        outlet.wireTime = now;
        if (outlet.wireCredit >= double(bytes)) {
            outlet.wireCredit -= double(bytes);
            return;
        }
        std::this_thread::sleep_for(
            std::chrono::duration<double>((double(bytes) - outlet.wireCredit) / kWireBytesPerSecond));
    }
}

bool AlsaBackend::write(snd_seq_event_t& event, const Target& target, Outlet& outlet, Room& room) {
    snd_seq_ev_set_source(&event, target.port);
    if (target.subscribers)
        snd_seq_ev_set_subs(&event);
    else
        snd_seq_ev_set_dest(&event, clientOf(target.key), portOf(target.key));
    snd_seq_ev_set_direct(&event);
    if (room.wire) paceToWire(outlet, snd_seq_ev_is_variable(&event) ? event.data.ext.len : 3);
    if (!waitForRoom(room, cellsFor(event), target)) return false;
    auto deadline = Clock::now() + kStallLimit;
    for (;;) {
        int result;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            result = lib_->snd_seq_event_output_direct(seq_, &event);
        }
        if (result >= 0) return true;
        // A full pool that filled after we looked: the event was not taken.
        if ((result == -EAGAIN || result == -ENOMEM) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            room.known = 0;
            continue;
        }
        report("snd_seq_event_output_direct to " + targetText(target), result);
        return false;
    }
}

AlsaBackend::Outlet& AlsaBackend::outletFor(uint32_t key) {
    std::lock_guard<std::mutex> lock(outletsMutex_);
    auto& outlet = outlets_[key];
    if (!outlet) outlet = std::make_unique<Outlet>();
    return *outlet;
}

void AlsaBackend::send(MIDIEndpointRef, uintptr_t tag, const MIDIPacketList* list) {
    uint32_t key = uint32_t(tag & 0xFFFF);
    uint32_t serial = uint32_t(tag >> 16);
    Outlet& outlet = outletFor(key);
    std::lock_guard<std::mutex> lock(outlet.mutex);
    if (outlet.parser == nullptr) {
        int error = lib_->snd_midi_event_new(kSysExChunk, &outlet.parser);
        if (error < 0) {
            outlet.parser = nullptr;
            report("snd_midi_event_new", error);
            return;
        }
        outlet.serial = serial;
    } else if (outlet.serial != serial) {
        // Another port now has this address: forget the old one's half message.
        lib_->snd_midi_event_reset_encode(outlet.parser);
        outlet.serial = serial;
        outlet.subscribed = false;
    }
    if (!outlet.subscribed) {
        // Drivers act on a port only while someone is subscribed to it (a
        // raw MIDI device is opened at the first subscription), so the first
        // send subscribes our port. The sequencer ends it when the port goes.
        int error = lib_->snd_seq_connect_to(seq_, ownPort_, clientOf(key), portOf(key));
        if (error < 0 && error != -EBUSY) report("snd_seq_connect_to " + addressText(key), error);
        outlet.subscribed = true;
    }
    Room room = receiversOf(key);
    encodeAndWrite(outlet, list, Target{ownPort_, key, false}, room);
}

void AlsaBackend::encodeAndWrite(Outlet& outlet, const MIDIPacketList* list, const Target& target, Room& room) {
    // The encoder keeps its state from one list to the next, so a message
    // (a SysEx above all) may span lists.
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        const unsigned char* data = packet->data;
        long left = packet->length;
        while (left > 0) {
            snd_seq_event_t event;
            snd_seq_ev_clear(&event);
            long used = lib_->snd_midi_event_encode(outlet.parser, data, left, &event);
            if (used <= 0) {
                report("snd_midi_event_encode for " + targetText(target), used < 0 ? int(used) : -EINVAL);
                lib_->snd_midi_event_reset_encode(outlet.parser);
                return;
            }
            data += used;
            left -= used;
            if (event.type == SND_SEQ_EVENT_NONE) continue;  // a message not yet complete
            if (!write(event, target, outlet, room)) {
                lib_->snd_midi_event_reset_encode(outlet.parser);
                return;  // reported; the rest of this list is dropped
            }
        }
    }
}

// ---- virtual endpoints ----

std::string AlsaBackend::publishVirtual(MIDIEndpointRef endpoint, EndpointKind kind, const std::string& portName) {
    auto port = std::make_shared<VirtualPort>();
    port->kind = kind;
    unsigned caps = kind == EndpointKind::Source ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                                 : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    if (kind == EndpointKind::Source) {
        int error = lib_->snd_midi_event_new(kSysExChunk, &port->outlet.parser);
        if (error < 0) {
            port->outlet.parser = nullptr;
            report("snd_midi_event_new", error);
            return std::string();
        }
    }
    // Registered before the port exists, so that the first event that
    // arrives at it finds its endpoint.
    std::lock_guard<std::mutex> lock(virtualMutex_);
    port->port = lib_->snd_seq_create_simple_port(
        seq_, portName.c_str(), caps,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port->port < 0) {
        report("snd_seq_create_simple_port \"" + portName + "\"", port->port);
        if (port->outlet.parser != nullptr) lib_->snd_midi_event_free(port->outlet.parser);
        return std::string();
    }
    virtualPorts_[endpoint] = port;
    if (kind == EndpointKind::Destination) virtualDestinations_[port->port] = endpoint;
    // The sequencer keeps at most 63 characters of a port's name.
    return "ALSA port " + std::string(kClientName) + ":" + portName.substr(0, 63) + " (" +
           addressText(addressKey(ownClient_, port->port)) + ")";
}

void AlsaBackend::withdrawVirtual(MIDIEndpointRef endpoint) {
    std::shared_ptr<VirtualPort> port;
    {
        std::lock_guard<std::mutex> lock(virtualMutex_);
        auto it = virtualPorts_.find(endpoint);
        if (it == virtualPorts_.end()) return;
        port = it->second;
        virtualPorts_.erase(it);
        virtualDestinations_.erase(port->port);
    }
    // After a send that is under way. The sequencer ends the port's
    // subscriptions with it.
    std::lock_guard<std::mutex> lock(port->outlet.mutex);
    port->withdrawn = true;
    int error = lib_->snd_seq_delete_simple_port(seq_, port->port);
    if (error < 0) report("snd_seq_delete_simple_port " + addressText(addressKey(ownClient_, port->port)), error);
    if (port->outlet.parser != nullptr) lib_->snd_midi_event_free(port->outlet.parser);
    port->outlet.parser = nullptr;
}

MIDIEndpointRef AlsaBackend::virtualDestinationAt(int port) {
    std::lock_guard<std::mutex> lock(virtualMutex_);
    auto it = virtualDestinations_.find(port);
    return it != virtualDestinations_.end() ? it->second : 0;
}

void AlsaBackend::sendFromVirtual(MIDIEndpointRef source, const MIDIPacketList* list) {
    std::shared_ptr<VirtualPort> port;
    {
        std::lock_guard<std::mutex> lock(virtualMutex_);
        auto it = virtualPorts_.find(source);
        if (it == virtualPorts_.end() || it->second->kind != EndpointKind::Source) return;
        port = it->second;
    }
    std::lock_guard<std::mutex> lock(port->outlet.mutex);
    if (port->withdrawn) return;
    Room room = subscribersOf(port->port);
    encodeAndWrite(port->outlet, list, Target{port->port, 0, true}, room);
}

}  // namespace

std::unique_ptr<Backend> makeAlsaBackend(const char* soname) { return std::make_unique<AlsaBackend>(soname); }

std::unique_ptr<Backend> makeAlsaBackend() { return makeAlsaBackend("libasound.so.2"); }

}  // namespace midiplatform
