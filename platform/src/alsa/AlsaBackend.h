// The ALSA sequencer backend. It shows the ports of the other sequencer
// clients as sources and destinations (hardware, software synthesizers,
// virtual keyboards, Midi Through). The layer is one sequencer client,
// "tessmidi", with one port of its own. That port is subscribed to the
// sources someone listens to, and it sends to the destinations directly.
//
// Threads, and what each touches:
//   - Callers of CoreMIDI, on their own threads:
//       refresh()             re-reads the port list after a port announcement;
//                             stateMutex_ (published_, the subscriptions)
//       connectionsChanged()  subscribes our port to a source or ends it;
//                             stateMutex_, and listenMutex_ for listening_
//       send()                subscribes our port to the destination at the
//                             first send, encodes and writes events; the
//                             destination's Link mutex (one sender per
//                             destination, in call order), writeMutex_ around
//                             each write only, linksMutex_ for the map
//   - The input thread is ours and the only reader of the sequencer's input.
//     It counts port announcements (generation_), notes the ports and
//     clients that ended (exits_, under exitsMutex_), decodes the events of
//     the sources in listening_ (under listenMutex_) and hands them to
//     Layer::received(). It polls without a timeout, so an idle thread does
//     not wake, and a stop ends the poll by writing to stopEvent_.
//   libasound keeps a handle's input and output buffers apart, and queries and
//   subscriptions are single ioctls, so these may run at once on one handle.
//
// Virtual endpoints of the layer's clients are ports of our client that
// others may subscribe to (aconnect, aseqdump -p). A virtual source's port is
// readable, and what the client pushes out of it goes to its subscribers,
// paced like any other send. A virtual destination's port is writable, and
// the input thread hands what arrives at it to the layer as the destination's
// input. They are under virtualMutex_, and a port's sender holds its Link's
// mutex.
//
// Who frees what. The layer keeps a started backend for the life of the
// process, and the backend keeps the handle, the thread, the decoder and the
// links. A backend that fails to start frees them in its destructor. The
// library stays loaded either way (see AlsaLibrary). Endpoints belong to the
// layer. They are published with addEndpoint() and withdrawn with
// removeEndpoint() when their port goes.
//
// A port that comes or goes is announced on the System client's announce
// port, to which our port is subscribed. The input thread counts the
// announcements, and the next refresh() re-reads the list. So that an
// announcement still waiting in our input is not missed, refresh() first lets
// the input thread take in what is waiting. With nothing waiting and nothing
// announced it costs one poll().
//
// Flow control. The sequencer drops an event when the receiving client's
// input pool is full, and a client that overflowed loses everything waiting
// in its input. A card's driver drops what does not fit in its raw MIDI
// buffer. So before each event the sender makes sure that the clients the
// event will land in have room in their pools. Those are the destination
// itself, or for Midi Through the programs subscribed to it. It sends to a
// card's port no faster than a MIDI cable carries it, after a burst that the
// card's buffer takes. SysEx goes out in chunks of kSysExChunk bytes, so any
// length fits.
#pragma once

#include "../Backend.h"
#include "../Layer.h"
#include "AlsaLibrary.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace midiplatform::alsa {

constexpr size_t kSysExChunk = 256;  // The bytes of SysEx per event.
// A card's port leads to a MIDI cable (31250 baud, ten bits a byte) or to
// something that passes it on at that speed. Its driver's buffer (4 KB by
// default) takes a burst, of which we use half and leave the rest to others.
constexpr double kWireBytesPerSecond = 3125;
constexpr double kWireBurst = 2048;

// The sequencer's answer to "how full is client N's pool", as the kernel
// defines it. It is written out here because the kernel's own header clashes
// with libasound's, and libasound has no call for another client's pool.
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

// A port's address in a tag or a map key, where client and port are 8 bits
// each.
// A destination's tag adds a publication serial above them, so that the
// encoder of a port that vanished is not reused by a new port at its address.
inline uint32_t addressKey(int client, int port) { return (uint32_t(client) << 8) | uint32_t(port); }
inline int clientOf(uint32_t key) { return int((key >> 8) & 0xFF); }
inline int portOf(uint32_t key) { return int(key & 0xFF); }

inline std::string addressText(uint32_t key) {
    return std::to_string(clientOf(key)) + ":" + std::to_string(portOf(key));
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
    std::string publishVirtual(MIDIEndpointRef endpoint, EndpointKind kind, const std::string& name,
                               std::string& refusal) override;
    void withdrawVirtual(MIDIEndpointRef endpoint) override;
    void sendFromVirtual(MIDIEndpointRef source, const MIDIPacketList* list) override;
    // Says, as the process exits, how many events wait in our queue, which
    // the sequencer drops with our client.
    void reportScheduledAtExit();

private:
    struct Published {
        MIDIEndpointRef ref = 0;
        std::string clientName;
        std::string portName;
        int ordinal = 1;
    };
    using PublishedKey = std::pair<EndpointKind, uint32_t>;

    // One destination's side of sending. It holds its encoder, whether our
    // port is subscribed to it, and for a card's port the bytes its cable
    // takes now.
    struct Link {
        std::mutex mutex;  // One sender at a time, with lists in call order.
        snd_midi_event_t* parser = nullptr;
        uint32_t serial = 0;
        bool subscribed = false;
        double wireCredit = kWireBurst;
        Clock::time_point wireTime = Clock::now();
        // The host times of the events this link scheduled on our queue
        // that may not have gone yet. A virtual source's port that closes
        // takes those still waiting along, and says how many.
        std::multiset<MIDITimeStamp> scheduled;
    };

    // Where one destination's events land, looked up at each send. They land
    // either in programs whose input pools to watch, or in a card's driver to
    // pace at cable speed. `known` counts the free cells down, and the pools
    // are queried again when they run out.
    struct Room {
        std::vector<int> clients;
        int known = 0;
        bool wire = false;
    };

    // Where an event goes. It goes from our port `port` to one port (`key`),
    // or to the subscribers of `port`.
    struct Target {
        int port;
        uint32_t key;
        bool subscribers;
    };

    // A port of ours that stands for a virtual endpoint of the layer.
    struct VirtualPort {
        EndpointKind kind = EndpointKind::Source;
        int port = -1;
        bool withdrawn = false;  // Guarded by link.mutex.
        Link link;               // A source's sending side.
    };

    // ---- AlsaBackend.cpp holds the sequencer client ----
    void report(const std::string& what, int error) const;

    // ---- AlsaPorts.cpp holds the port list ----
    void enumerateLocked();
    void publishLocked(EndpointKind kind, uint32_t key, const std::string& clientName, const std::string& portName);
    bool pollShowsInput();
    void waitForInputPasses();

    // ---- AlsaInput.cpp holds listening and the input thread ----
    void inputLoop();
    void handleInput(const snd_seq_event_t* event, std::vector<Byte>& list);
    // Delivers to a source's input ports, or to a virtual destination's read
    // callback.
    void deliver(MIDIEndpointRef endpoint, const Byte* data, size_t length, std::vector<Byte>& list,
                 MIDITimeStamp time);
    // Time stamps. Our queue stamps what reaches our ports with its real
    // time, and these functions find what that time is on the host clock.
    void startQueue();
    void stampPort(int port);
    void measureQueueOffset();
    bool useHighResolutionTimer(int queue);
    // Echoes to our own port measure the queue's time against the host's.
    // Each carries the host time of its sending and arrives stamped by the
    // queue a few microseconds later.
    void sendEchoes();
    void echoArrived(const snd_seq_event_t* event);
    MIDITimeStamp arrivalTime(const snd_seq_event_t* event) const;

    // ---- AlsaVirtual.cpp holds ports of ours for virtual endpoints ----
    MIDIEndpointRef virtualDestinationAt(int port);

    // ---- AlsaOutput.cpp holds sending and flow control ----
    bool poolOf(int client, ClientPool& pool) const;
    Room receiversOf(uint32_t key) const;
    Room subscribersOf(int port) const;
    std::string targetText(const Target& target) const;
    bool waitForRoom(Room& room, int cells, const Target& target);
    void paceToWire(Link& link, size_t bytes);
    // `due` is the host time the event is for, and 0 means now.
    bool write(snd_seq_event_t& event, const Target& target, Link& link, Room& room, MIDITimeStamp due);
    void encodeAndWrite(Link& link, const MIDIPacketList* list, const Target& target, Room& room);
    Link& linkFor(uint32_t key);

    const char* soname_;
    Layer* layer_ = nullptr;
    std::unique_ptr<AlsaLibrary> lib_;
    snd_seq_t* seq_ = nullptr;
    int ownClient_ = -1;
    int ownPort_ = -1;
    std::vector<pollfd> pollFds_;
    // Our queue, or -1 without one, and then input is stamped when it is read
    // and output goes at once. Its real time plus queueToHost_ is host time,
    // which the input thread measures at the queue's start and again now and
    // then.
    int queue_ = -1;
    std::atomic<int64_t> queueToHost_{0};
    Clock::time_point queueMeasured_{};  // Only the input thread uses it.
    int64_t echoBest_ = 0;               // This round's best, for the input thread only.
    int echoesLeft_ = 0;

    std::mutex stateMutex_;
    std::map<PublishedKey, Published> published_;
    uint32_t nextSerial_ = 0;
    std::atomic<uint64_t> generation_{1};            // The input thread bumps it per announcement.
    std::atomic<uint64_t> enumeratedGeneration_{0};  // The generation the port list shows.

    // Ports and clients that ended since the last enumeration, from their
    // announcements. Their addresses may already be taken by new ones.
    struct Exits {
        std::set<uint32_t> ports;
        std::set<int> clients;
    };
    std::mutex exitsMutex_;
    Exits exits_;

    std::mutex listenMutex_;
    std::map<uint32_t, MIDIEndpointRef> listening_;  // Maps a subscribed source's address to its endpoint.

    std::mutex linksMutex_;                            // It guards the map, not the links.
    std::map<uint32_t, std::unique_ptr<Link>> links_;  // By destination address, and never erased.
    std::mutex writeMutex_;                            // One write at a time to libasound's output buffer.

    std::mutex virtualMutex_;  // It guards the maps and withdrawnScheduled_, not the ports.
    std::map<MIDIEndpointRef, std::shared_ptr<VirtualPort>> virtualPorts_;
    std::map<int, MIDIEndpointRef> virtualDestinations_;  // By our port number.
    // When the events of virtual sources' ports that closed before their time
    // were due. They wait in our queue and go nowhere, and they were told of.
    std::multiset<MIDITimeStamp> withdrawnScheduled_;

    snd_midi_event_t* decoder_ = nullptr;  // Only the input thread uses it.
    std::atomic<bool> stopping_{false};
    // Written once to end the input thread's poll, which has no timeout, so
    // that an idle thread does not wake.
    int stopEvent_ = -1;
    std::thread inputThread_;
    // A pass of the input thread reads until nothing is left.
    std::mutex passMutex_;
    std::condition_variable passDone_;
    uint64_t passesBegun_ = 0;
    uint64_t passesDone_ = 0;
    bool inPass_ = false;
};

}  // namespace midiplatform::alsa
