// The JACK backend: the MIDI ports of the other clients of a running JACK
// server, their output ports as sources and their input ports as
// destinations.
//
// Two JACK clients: one ("NAME") has our input ports, and scans and watches
// the server; the other ("NAME out") has our output ports. JACK orders
// clients by their connections within a cycle, so a route that leaves
// through our output, passes another client and comes back into our input
// runs out -> other -> in in one cycle. (With one client owning both ends
// the graph would have a loop, and JACK would run one hop a cycle late.)
// The second client is activated only at its first port (a send, or a
// virtual source): a program that only listens runs one client's cycles.
//
// Who touches what:
//   - Callers' threads (refresh, send, connectionsChanged) and the reader
//     thread join and leave the server, scan its ports and open and close
//     links, all under `mutex_`, the only lock that is held across JACK calls.
//     It is taken before the Layer's lock, never after. Every JACK call that
//     waits for the server runs through `calls_`, bounded in time: a server
//     that does not answer counts as gone.
//   - The linker thread makes the port of a new output link, connects it and
//     waits until the connection carries events, so that the first send to
//     a destination returns at once; it takes `mutex_` for each step and
//     look, never across the wait, and senders fill the link's ring
//     meanwhile. Whoever must drain a link that is still being connected (a
//     close, the exit) finishes the opening itself.
//   - JACK's process threads (one per client) run processInput() and
//     processOutput(): they touch nothing but the ports of the links whose
//     `port` is set, the rings and atomic counters. No allocation, lock or
//     print there; the one system call, after a cycle that brought input or
//     lost something, wakes the program's input thread if it sleeps waiting
//     for input (HeldInput.h) or else posts `readerWake_`. Neither blocks.
//   - JACK's notification threads only set `dirty_` (ports came or went, a
//     name changed) and `serverGone_`, and wake the layer's notifier, which
//     never blocks them.
//
// Virtual endpoints of the layer's clients are ports of ours that other
// clients connect to (JackVirtual.cpp): a virtual source's port is an output
// link of the second client, so that routes through it keep to one cycle; a
// virtual destination's an input link of the first. We connect neither. They
// are kept while the server is away and registered again when it is back.
//   - The reader thread sleeps on `readerWake_` and drains the input ring
//     into Layer::received(), one packet list per port and process cycle, in
//     the cycle that brought it; it also reports what was lost. It wakes
//     only when posted: idle, it does not run. Lists to the library's own
//     read callback are handed over on this thread (see Layer.h).
//   - The program's input thread, woken by the process thread instead of
//     the reader, drains the ring the same way on its own thread
//     (deliverHeldInput), before it looks at the library's queues. Whoever
//     drains holds `drainMutex_`, so records leave the ring and reach the
//     layer in order, one drainer at a time.
//
// Who frees what: a link's port is unregistered off the real-time thread,
// after process has been seen to finish a cycle without it. Rings are made
// once and kept for the life of the process, as is the backend itself and
// each client's context, so that a process thread still running at exit, or
// of a client abandoned with a hung server, finds them intact (a context
// that is no longer current makes its callbacks do nothing). A client whose
// server went away is closed by whoever notices first, under `mutex_`; at
// process exit the clients leave a live server in order (the output rings
// drained, a silent cycle, ports off the graph, then the clients).
#pragma once

#include "../Backend.h"
#include "../Layer.h"
#include "JackLibrary.h"
#include "MidiEventSplitter.h"
#include "ServerCalls.h"

#include <semaphore.h>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace midiplatform::jack {

// The largest event written to a JACK port: SysEx longer than this goes out
// as several events. A port buffer holds about 32 KiB, so several pieces fit
// one cycle and a long SysEx streams at nearly the buffer's rate.
constexpr size_t kEventPieceLimit = 4096;
// Links at the same time, each way. A link is one port of ours connected to
// one JACK port of another client.
constexpr size_t kMaxLinks = 64;
// Virtual endpoints published at the same time, each way. Their ports have
// slots of their own after the links', so that however many a program
// publishes, its devices keep all kMaxLinks.
constexpr size_t kMaxVirtualPorts = 64;
constexpr size_t kLinkSlots = kMaxLinks + kMaxVirtualPorts;
// Ring sizes (JACK rounds them up to a power of two).
constexpr size_t kInputRingBytes = 1 << 20;
constexpr size_t kOutputRingBytes = 256 * 1024;
// Waiting for the process thread to finish a cycle without a port.
constexpr std::chrono::milliseconds kCycleWait{500};
// All the waits of one close, or of the process exit, together: a server
// that stopped would otherwise make each of them wait its own limit in turn.
constexpr std::chrono::milliseconds kClosePatience{1800};
// The least time a call into libjack is given within that bound.
constexpr std::chrono::milliseconds kLeastCallLimit{100};
// Cycles that run after a new connection shows before it carries events.
constexpr uint64_t kConnectionSettleCycles = 4;

// Appended to the name JACK gave our first client, for the second one.
constexpr const char* kOutputClientSuffix = " out";
// Room that JACK's own rule for unique client names takes ("-01").
constexpr size_t kUniqueSuffixRoom = 3;

// Its name, also for what is said before there is a backend.
constexpr const char* kBackendName = "jack";

class JackBackend : public Backend {
public:
    explicit JackBackend(const JackLibrary& jack);

    const char* name() const override { return kBackendName; }
    bool start(Layer& layer) override;
    void refresh() override;
    void send(MIDIEndpointRef destination, uintptr_t tag, const MIDIPacketList* list) override;
    void connectionsChanged(MIDIEndpointRef source, uintptr_t tag, int connections) override;
    bool wantsDestinationUnused() const override { return true; }
    void destinationUnused(MIDIEndpointRef destination, uintptr_t tag) override;
    std::string publishVirtual(MIDIEndpointRef endpoint, EndpointKind kind, const std::string& name,
                               std::string& refusal) override;
    void withdrawVirtual(MIDIEndpointRef endpoint) override;
    void sendFromVirtual(MIDIEndpointRef source, const MIDIPacketList* list) override;
    void deliverHeldInput() override;
    void leaveAtExit();

    // When the output is placed (TESSMIDI_JACK_TIMING): "now" (the default)
    // puts every event at the start of the next cycle, the least latency;
    // "cycle" puts it at its offset within the cycle after the one in which
    // it was sent: one period later, with no jitter.
    enum class Timing { Now, Cycle };

private:
    // A JACK port of another client, published as an endpoint.
    struct Endpoint {
        MIDIEndpointRef ref = 0;
        EndpointKind kind = EndpointKind::Source;
        jack_uuid_t uuid = 0;  // stays while the port exists, across renames
        std::string portName;  // full JACK name, "client:port"
        Properties properties;
        int link = -1;      // index into inputLinks_ or outputLinks_
        bool seen = false;  // during a scan
    };

    // A virtual endpoint of the layer's clients, published as a port of ours.
    struct VirtualPort {
        EndpointKind kind = EndpointKind::Source;
        std::string name;       // the short name asked for
        std::string shortName;  // the one registered (" 2" added, and so on), while registered
        int link = -1;          // into outputLinks_ (a source) or inputLinks_, while registered
    };

    // What a JACK client's callbacks are given: the backend, and whether the
    // client is still the one in use.
    struct ClientContext {
        JackBackend* backend = nullptr;
        jack_client_t* client = nullptr;
        std::atomic<bool> current{true};
        const ClientContext* older = nullptr;  // the one made before it, in everyContext_
    };

    // Our input port, connected to one JACK source, or a virtual
    // destination's port.
    struct InputLink {
        std::atomic<jack_port_t*> port{nullptr};  // set: process() reads it
        std::atomic<MIDIEndpointRef> source{0};
        bool used = false;  // under mutex_
        // The source of a record that the full ring lost, until the port's
        // next record carries the mark; the process thread's alone.
        MIDIEndpointRef lostFor = 0;
    };

    // Our output port, connected to one JACK destination, or a virtual
    // source's port.
    struct OutputLink {
        std::atomic<jack_port_t*> port{nullptr};  // set: process() clears it every cycle
        std::atomic<bool> ready{false};           // and also drains the rings into it
        jack_ringbuffer_t* ring = nullptr;        // made at first use, kept: events due now
        // Events sent for a later time, in the order sent; process() places
        // each at the frame of its time, in the cycle that covers it, and
        // merges them with those of `ring` in the order of their frames.
        jack_ringbuffer_t* timedRing = nullptr;
        // Set while the link drains for its close or the exit: what is
        // scheduled goes out now (counted in timedSentEarly_).
        std::atomic<bool> flushTimed{false};
        bool used = false;  // under mutex_
        // From the first send to a destination until its connection carries
        // events, which the linker thread makes and waits for; senders fill
        // the ring meanwhile. Changed under mutex_.
        std::atomic<bool> opening{false};
        uint64_t openings = 0;  // under mutex_: tells the linker which opening it was asked for
        // Senders hold sendMutex while they fill the ring, so the ring has
        // one writer; it also guards the two fields below.
        std::mutex sendMutex;
        uintptr_t destination = 0;    // the endpoint's tag, 0 when free
        std::string portName;         // the destination's, for reports
        bool vanishReported = false;  // a send after its port went was reported
        MidiEventSplitter splitter{kEventPieceLimit};
        std::vector<uint8_t> records;       // scratch for one packet list
        std::vector<uint8_t> timedRecords;  // the same, for its events due later
    };

    // ---- JackBackend.cpp: the clients ----
    bool joinLocked();
    jack_client_t* openClient(const std::string& clientName, ClientContext*& context);
    // Closes a client of ours, boundedly; one whose close could not even
    // start is kept in abandoned_ for later.
    void closeClientLocked(jack_client_t* client);
    void leaveLocked(bool drain = false);
    void drainOutputLocked();
    void serverNotAnswering(const char* what, std::chrono::milliseconds waited = ServerCalls::kLimit);
    // While it lives, all waits share one bound: kClosePatience from
    // `started` (before the caller waited for mutex_). Made under mutex_.
    class Patience {
    public:
        Patience(JackBackend& backend, Clock::time_point started);
        ~Patience();
        Patience(const Patience&) = delete;
        Patience& operator=(const Patience&) = delete;

    private:
        friend class JackBackend;
        JackBackend& backend_;
        Clock::time_point deadline_;
        bool stalled_ = false;  // a wait saw no cycle at all: the later ones do not wait
    };
    // When a wait of at most `limit` ends, within the bound of a close.
    Clock::time_point waitDeadlineLocked(Clock::duration limit) const;
    void sawNoCycleLocked();
    // What a call into libjack may take, within the bound of a close.
    std::chrono::milliseconds callLimitLocked() const;
    bool boundedCall(const char* what, std::function<void()> call);
    void waitForOutputToLeave(const std::function<bool()>& pending);
    void rejoinForVirtualPorts();
    void reportSentWhileAway();
    bool settling() const;

    // ---- JackPorts.cpp: the server's ports as endpoints ----
    void scanLocked();
    Properties propertiesOf(const std::string& portName, jack_port_t* port);
    std::string prettyName(jack_uuid_t subject);
    void forgetEndpointLocked(uintptr_t tag);

    // ---- JackLinks.cpp: our ports, and sending ----
    jack_port_t* registerPort(jack_client_t* client, const std::string& portName, unsigned long flags);
    void unregisterPort(jack_client_t* client, jack_port_t* port);
    bool connect(jack_client_t* client, const std::string& from, const std::string& to);
    bool openInputLinkLocked(Endpoint& endpoint);
    void closeInputLinkLocked(Endpoint& endpoint);
    bool openOutputLinkLocked(Endpoint& endpoint, uintptr_t tag);
    void closeOutputLinkLocked(Endpoint& endpoint);
    void waitForCycleEnd(const std::atomic<uint64_t>& cycles);
    void waitUntilConnected(jack_port_t* port);
    // The opening of an output link (JackLinks.cpp): on the linker thread,
    // or at once by whoever must drain the link before it is connected.
    void requestOpeningLocked(size_t index);
    void linkerLoop();
    jack_port_t* registerOutputPortLocked(size_t index);
    void finishOpeningLocked(size_t index);
    // False if the link was closed (or is closing) and took nothing.
    bool sendThrough(OutputLink& link, uintptr_t tag, const MIDIPacketList* list);
    void writeRecords(OutputLink& link, jack_ringbuffer_t* ring, std::vector<uint8_t>& records);
    // Makes the link's rings at its first use; false without memory.
    bool makeRings(OutputLink& link);
    // The MIDI bytes that wait in the link's rings.
    size_t queuedBytes(OutputLink& link);
    // Whether anything waits in the link's rings; without a lock.
    bool ringsHoldAny(const OutputLink& link) const;
    void resetRings(OutputLink& link);
    // Host time (mach_absolute_time) minus JACK's time in nanoseconds,
    // measured when we join; both clocks run at one rate.
    int64_t measureJackOffset() const;
    // The index of the first of `links` not in use, or -1: of the links'
    // slots, or with `virtualPort` of the virtual endpoints'.
    template <typename Link>
    static int freeLinkLocked(const std::array<Link, kLinkSlots>& links, bool virtualPort = false) {
        for (size_t index = virtualPort ? kMaxLinks : 0; index < (virtualPort ? kLinkSlots : kMaxLinks); ++index)
            if (!links[index].used) return static_cast<int>(index);
        return -1;
    }
    void closeInputLinkLocked(int index);
    void closeOutputLinkLocked(int index);
    // What was queued on an output link goes out (bounded), and one more cycle ends.
    void drainLinkLocked(OutputLink& link);
    // Activates the output client if it is not yet; false if it could not be.
    bool activateOutputLocked();

    // ---- JackVirtual.cpp: virtual endpoints as ports of ours ----
    // Why JACK could never take `name` for a virtual endpoint's port; empty if it could.
    std::string refusalOfName(const std::string& name) const;
    // The published name, or empty and why not in `why`.
    std::string registerVirtualLocked(MIDIEndpointRef endpoint, VirtualPort& port, std::string& why);
    void unregisterVirtualLocked(VirtualPort& port);
    // The full JACK names of the ports registered, joined by ", ".
    std::string registerVirtualPortsLocked();

    // ---- JackProcess.cpp: the real-time side and the reader thread ----
    static int processInputCallback(jack_nframes_t frames, void* context);
    static int processOutputCallback(jack_nframes_t frames, void* context);
    void processInput(jack_client_t* client, jack_nframes_t frames);
    void processOutput(jack_client_t* client, jack_nframes_t frames);
    // What one port brought in one cycle.
    enum class CycleInput { None, Recorded, Lost };
    CycleInput readInputCycle(jack_client_t* client, InputLink& link, jack_port_t* port, jack_nframes_t frames);
    void writeOutputCycle(jack_client_t* client, OutputLink& link, jack_port_t* port, jack_nframes_t frames,
                          jack_nframes_t cycleFrame, jack_time_t cycleMicros, jack_time_t previousCycleMicros,
                          double framesPerMicro);
    void wakeReader();
    void readerLoop();
    void drainInputLocked();  // under drainMutex_
    void reportLosses();

    static void portRegistered(jack_port_id_t, int, void* self);
    static void portRenamed(jack_port_id_t, const char*, const char*, void* self);
    static void propertyChanged(jack_uuid_t, const char*, jack_property_change_t, void* self);
    static void serverShutdown(jack_status_t, const char*, void* context);
    static void serverShutdownPlain(void* context);

    const JackLibrary& jack_;
    Layer* layer_ = nullptr;

    std::timed_mutex mutex_;
    ServerCalls calls_;
    std::string clientName_;              // what our first client asks JACK for
    jack_client_t* client_ = nullptr;     // scans; our input ports
    jack_client_t* outClient_ = nullptr;  // our output ports
    // Whether the output client runs process cycles: only from its first
    // port on, so that a program that only listens pays for one client's
    // cycles, not two.
    bool outActive_ = false;
    ClientContext* context_ = nullptr;
    ClientContext* outContext_ = nullptr;
    // Every context made, newest first: none is ever freed (see above).
    const ClientContext* everyContext_ = nullptr;
    Timing timing_ = Timing::Now;
    bool hung_ = false;  // the server stopped answering: no more calls to it
    bool everJoined_ = false;
    // Whether it said that no server answered: said once, at the first attempt.
    bool toldNoServer_ = false;
    // Clients whose close never started (the server did not answer): closed
    // once it answers again.
    std::vector<jack_client_t*> abandoned_;
    std::map<std::string, std::string> clientPrettyNames_;  // during a scan
    bool exiting_ = false;                                  // no joining once the process exits
    Patience* patience_ = nullptr;                          // while a close or the exit runs
    std::map<uintptr_t, Endpoint> endpoints_;               // by tag, never reused
    std::map<MIDIEndpointRef, VirtualPort> virtualPorts_;
    std::atomic<size_t> virtualPortCount_{0};  // virtualPorts_.size(), for the reader without the lock
    // Between leaving a server that went away and joining one again: what
    // virtual sources are given meanwhile reaches no JACK port, and is counted.
    std::atomic<bool> away_{false};
    std::atomic<uint64_t> bytesSentWhileAway_{0};
    uintptr_t nextTag_ = 1;
    Clock::time_point nextJoinAttempt_{};

    std::atomic<bool> joined_{false};
    std::atomic<bool> dirty_{false};
    std::atomic<Clock::rep> lastPortChange_{0};  // when a port last came or went, in Clock ticks
    std::atomic<Clock::rep> lastScan_{0};        // when scanLocked() last began, in Clock ticks
    std::atomic<bool> serverGone_{false};
    std::atomic<uint64_t> cycles_{0};     // of the input client
    std::atomic<uint64_t> outCycles_{0};  // of the output client
    // The input client's cycle count at the latest lookup, and when it last
    // moved (Clock ticks).
    std::atomic<uint64_t> lastCyclesSeen_{0};
    std::atomic<Clock::rep> lastCycleChange_{0};
    jack_time_t previousOutCycleMicros_ = 0;  // process thread of the output client only
    std::atomic<long> periodMicros_{1000};    // one process cycle

    // Output links to open, with the opening each was asked for, for the
    // linker thread (started at the first).
    std::mutex linkerMutex_;
    std::condition_variable linkerWake_;
    std::vector<std::pair<size_t, uint64_t>> linkerJobs_;
    bool linkerStarted_ = false;  // under mutex_

    std::array<InputLink, kLinkSlots> inputLinks_;
    std::array<OutputLink, kLinkSlots> outputLinks_;
    jack_ringbuffer_t* inputRing_ = nullptr;

    // Counted on the process thread, reported by the reader.
    std::atomic<uint64_t> inputEventsLost_{0};
    std::atomic<uint64_t> inputEventsWithoutMemory_{0};  // the reader's own count
    std::atomic<uint64_t> outputEventsTooLarge_{0};
    std::atomic<uint64_t> inputCyclesSkipped_{0};
    std::atomic<uint64_t> timedSentEarly_{0};
    std::atomic<int64_t> jackToHostNanos_{0};
    jack_nframes_t lastInputFrame_ = 0;  // process thread of the input client only

    // Posted by process() when input arrived and by whoever changes what the
    // reader must do; a semaphore, so that the process thread never waits.
    sem_t readerWake_;
    // Held by whoever takes records out of the input ring (the reader, or
    // the program's input thread: see deliverHeldInput), and with them
    // these two buffers. Taken before the Layer's lock, never after it.
    std::mutex drainMutex_;
    std::vector<uint8_t> readerRecord_;
    std::vector<Byte> readerList_;
};

}  // namespace midiplatform::jack
