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
// The links, our ports with their rings, are classes of their own
// (JackLink.h, which says what each thread may ask of one); the backend
// keeps the server, the clients, the endpoints and the threads, and decides
// when a link opens and closes.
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
//     processOutput(), which hand each link whose port is set its cycle
//     (InputLink::readCycle, OutputLink::writeCycle): they touch nothing but
//     those ports, the rings and atomic counters. No allocation, lock or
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
// once and kept for the life of the process, as are the links, the backend
// itself and each client's context, so that a process thread still running
// at exit, or of a client abandoned with a hung server, finds them intact (a
// context that is no longer current makes its callbacks do nothing). A
// client whose server went away is closed by whoever notices first, under
// `mutex_`; at process exit the clients leave a live server in order (the
// output rings drained, a silent cycle, ports off the graph, then the
// clients).
#pragma once

#include "../Backend.h"
#include "../Layer.h"
#include "JackLibrary.h"
#include "JackLink.h"
#include "ServerCalls.h"

#include <semaphore.h>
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

// The input ring's size (JACK rounds it up to a power of two).
constexpr size_t kInputRingBytes = 1 << 20;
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

class JackBackend : public Backend, private SendWatch {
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

    // ---- JackBackend.cpp: the clients ----
    bool joinLocked();
    jack_client_t* openClient(const std::string& clientName, ClientContext*& context);
    // Closes a client of ours, boundedly; one whose close could not even
    // start is kept in abandoned_ for later.
    void closeClientLocked(jack_client_t* client);
    void leaveLocked(bool drain = false);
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
    void rejoinForVirtualPorts();
    void reportSentWhileAway();
    // Host time (mach_absolute_time) minus JACK's time in nanoseconds,
    // measured when we join; both clocks run at one rate.
    int64_t measureJackOffset() const;
    // Activates the output client if it is not yet; false if it could not be.
    bool activateOutputLocked();
    static void serverShutdown(jack_status_t, const char*, void* context);
    static void serverShutdownPlain(void* context);

    // ---- JackPorts.cpp: the server's ports as endpoints ----
    void scanLocked();
    Properties propertiesOf(const std::string& portName, jack_port_t* port);
    std::string prettyName(jack_uuid_t subject);
    void forgetEndpointLocked(uintptr_t tag);
    // JACK's notification thread says that ports came, went or changed.
    static void portRegistered(jack_port_id_t, int, void* self);
    static void portRenamed(jack_port_id_t, const char*, const char*, void* self);
    static void propertyChanged(jack_uuid_t, const char*, jack_property_change_t, void* self);
    // Whether a refresh looks at the ports again, for a while after they changed.
    bool settling() const;

    // ---- JackLinker.cpp: opening, draining and closing our ports, and sending ----
    jack_port_t* registerPort(jack_client_t* client, const std::string& portName, unsigned long flags);
    void unregisterPort(jack_client_t* client, jack_port_t* port);
    bool connect(jack_client_t* client, const std::string& from, const std::string& to);
    bool openInputLinkLocked(Endpoint& endpoint);
    void closeInputLinkLocked(Endpoint& endpoint);
    bool openOutputLinkLocked(Endpoint& endpoint, uintptr_t tag);
    void closeOutputLinkLocked(Endpoint& endpoint);
    void waitForCycleEnd(const std::atomic<uint64_t>& cycles);
    void waitUntilConnected(jack_port_t* port);
    // The opening of an output link (JackLinker.cpp): on the linker thread,
    // or at once by whoever must drain the link before it is connected.
    void requestOpeningLocked(size_t index);
    void linkerLoop();
    jack_port_t* registerOutputPortLocked(size_t index);
    void finishOpeningLocked(size_t index);
    void closeInputLinkLocked(int index);
    void closeOutputLinkLocked(int index);
    // What was queued on an output link goes out (bounded), and one more cycle ends.
    void drainLinkLocked(OutputLink& link);
    // The same for every output link, before the clients leave a live server.
    void drainOutputLocked();
    void waitForOutputToLeave(const std::function<bool()>& pending);

    // ---- What a sender asks while it waits for room in a link's ring ----
    uint64_t outputCycles() const override { return outCycles_.load(); }
    bool serverGone() const override { return serverGone_.load(); }
    long periodMicros() const override { return periodMicros_.load(); }
    int64_t jackToHostNanos() const override { return jackToHostNanos_.load(std::memory_order_relaxed); }
    void ranNoCycles() override { serverNotAnswering("running no cycles"); }

    // ---- JackVirtual.cpp: virtual endpoints as ports of ours ----
    // Why JACK could never take `name` for a virtual endpoint's port; empty if it could.
    std::string refusalOfName(const std::string& name) const;
    // The published name, or empty and why not in `why`.
    std::string registerVirtualLocked(MIDIEndpointRef endpoint, VirtualPort& port, std::string& why);
    void unregisterVirtualLocked(VirtualPort& port);
    // The full JACK names of the ports registered, joined by ", ".
    std::string registerVirtualPortsLocked();

    // ---- JackProcess.cpp: the process callbacks and the reader thread ----
    static int processInputCallback(jack_nframes_t frames, void* context);
    static int processOutputCallback(jack_nframes_t frames, void* context);
    void processInput(jack_client_t* client, jack_nframes_t frames);
    void processOutput(jack_client_t* client, jack_nframes_t frames);
    void wakeReader();
    void readerLoop();
    void drainInputLocked();  // under drainMutex_
    void reportLosses();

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
    OutputTiming timing_ = OutputTiming::Now;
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

    LinkTable<InputLink> inputLinks_;
    LinkTable<OutputLink> outputLinks_;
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
