// The JACK backend publishes the MIDI ports of the other clients of a
// running JACK server as endpoints. Their output ports become sources and
// their input ports become destinations.
//
// The backend runs two JACK clients. The first ("NAME") has our input ports,
// and it scans and watches the server. The second ("NAME out") has our
// output ports. JACK orders clients by their connections within a cycle, so
// a route that leaves through our output, passes another client and comes
// back into our input runs out -> other -> in in one cycle. (If one client
// owned both ends, the graph would have a loop, and JACK would run one hop a
// cycle late.) The second client is activated only at its first port (a
// send, or a virtual source), so a program that only listens runs one
// client's cycles.
//
// The links, which are our ports with their rings, are classes of their own
// (JackLink.h says what each thread may ask of one). The backend keeps the
// server, the clients, the endpoints and the threads, and it decides when a
// link opens and closes.
//
// Who touches what:
//   - Callers' threads (refresh, send, connectionsChanged) and the reader
//     thread join and leave the server, scan its ports and open and close
//     links. They do all of it under `mutex_`, which is the only lock held
//     across JACK calls. It is taken before the Layer's lock, never after.
//     Every JACK call that waits for the server runs through `calls_` and is
//     bounded in time, and a server that does not answer counts as gone.
//   - The linker thread makes the port of a new output link, connects it and
//     waits until the connection carries events, so that the first send to
//     a destination returns at once. It takes `mutex_` for each step and
//     look but never across the wait, and senders fill the link's ring
//     meanwhile. Whoever must drain a link that is still being connected (a
//     close, or the exit) finishes the opening itself.
//   - JACK's process threads (one per client) run processInput() and
//     processOutput(). These hand each link whose port is set its cycle
//     (InputLink::readCycle, OutputLink::writeCycle), and they touch nothing
//     but those ports, the rings and atomic counters. They never allocate,
//     lock or print. Their one system call comes after a cycle that brought
//     input or lost something. It wakes the program's input thread if that
//     thread sleeps waiting for input (HeldInput.h), or else it posts
//     `readerWake_`. Neither blocks.
//   - JACK's notification threads only set `dirty_` (ports came or went, or
//     a name changed) and `serverGone_`, and they wake the layer's notifier,
//     which never blocks them.
//
// Virtual endpoints of the layer's clients are ports of ours that other
// clients connect to (JackVirtual.cpp). A virtual source's port is an output
// link of the second client, so that routes through it keep to one cycle. A
// virtual destination's port is an input link of the first client. We
// connect neither of them. They are kept while the server is away and
// registered again when it is back.
//   - The reader thread sleeps on `readerWake_` and drains the input ring
//     into Layer::received(). It delivers one packet list per port and
//     process cycle, in the cycle that brought it, and it also reports what
//     was lost. It wakes only when posted, so an idle reader does not run.
//     Lists for the library's own read callback are handed over on this
//     thread (see Layer.h).
//   - When the process thread wakes the program's input thread instead of
//     the reader, that thread drains the ring the same way on its own
//     (deliverHeldInput) before it looks at the library's queues. Whoever
//     drains holds `drainMutex_`, so records leave the ring and reach the
//     layer in order, one drainer at a time.
//
// Who frees what: a link's port is unregistered off the real-time thread,
// after the process thread has been seen to finish a cycle without it. Rings
// are made once and kept for the life of the process, and so are the links,
// the backend itself and each client's context. A process thread that still
// runs at exit, or that belongs to a client abandoned with a hung server,
// thus finds them intact. A context that is no longer current makes its
// callbacks do nothing. A client whose server went away is closed by whoever
// notices first, under `mutex_`. At process exit the clients leave a live
// server in order: the output rings drain, a silent cycle runs, the ports
// leave the graph, and then the clients close.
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
// How long we wait for the process thread to finish a cycle without a port.
constexpr std::chrono::milliseconds kCycleWait{500};
// The bound on all the waits of one close, or of the process exit, taken
// together. Otherwise a server that stopped would make each of them wait its
// own limit in turn.
constexpr std::chrono::milliseconds kClosePatience{1800};
// The least time a call into libjack is given within that bound.
constexpr std::chrono::milliseconds kLeastCallLimit{100};
// How many cycles run after a new connection shows before it carries events.
constexpr uint64_t kConnectionSettleCycles = 4;

// The second client's name is the name JACK gave our first client plus this.
constexpr const char* kOutputClientSuffix = " out";
// The room that JACK's own rule for unique client names takes ("-01").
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

    // A JACK client's callbacks are given this. It names the backend and says
    // whether the client is still the one in use.
    struct ClientContext {
        JackBackend* backend = nullptr;
        jack_client_t* client = nullptr;
        std::atomic<bool> current{true};
        const ClientContext* older = nullptr;  // the one made before it, in everyContext_
    };

    // ---- JackBackend.cpp: the clients ----
    bool joinLocked();
    jack_client_t* openClient(const std::string& clientName, ClientContext*& context);
    // Closes a client of ours within a bound. A client whose close could not
    // even start is kept in abandoned_ for later.
    void closeClientLocked(jack_client_t* client);
    void leaveLocked(bool drain = false);
    void serverNotAnswering(const char* what, std::chrono::milliseconds waited = ServerCalls::kLimit);
    // While it lives, all waits share one bound, which ends kClosePatience
    // after `started` (taken before the caller waited for mutex_). It is made
    // under mutex_.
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
        bool stalled_ = false;  // a wait saw no cycle at all, so the later ones do not wait
    };
    // Says when a wait of at most `limit` ends, within the bound of a close.
    Clock::time_point waitDeadlineLocked(Clock::duration limit) const;
    void sawNoCycleLocked();
    // Says how long a call into libjack may take, within the bound of a close.
    std::chrono::milliseconds callLimitLocked() const;
    bool boundedCall(const char* what, std::function<void()> call);
    void rejoinForVirtualPorts();
    void reportSentWhileAway();
    // Host time (mach_absolute_time) minus JACK's time in nanoseconds. It is
    // measured when we join. Both clocks run at one rate.
    int64_t measureJackOffset() const;
    // Activates the output client if it is not active yet. It returns false if
    // the client could not be activated.
    bool activateOutputLocked();
    static void serverShutdown(jack_status_t, const char*, void* context);
    static void serverShutdownPlain(void* context);

    // ---- JackPorts.cpp: the server's ports as endpoints ----
    void scanLocked();
    Properties propertiesOf(const std::string& portName, jack_port_t* port);
    std::string prettyName(jack_uuid_t subject);
    void forgetEndpointLocked(uintptr_t tag);
    // JACK's notification thread calls these when ports come, go or change.
    static void portRegistered(jack_port_id_t, int, void* self);
    static void portRenamed(jack_port_id_t, const char*, const char*, void* self);
    static void propertyChanged(jack_uuid_t, const char*, jack_property_change_t, void* self);
    // Says whether a refresh looks at the ports again, which it does for a
    // while after they changed.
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
    // These open an output link (JackLinker.cpp). The linker thread runs them,
    // or whoever must drain the link before it is connected runs them at once.
    void requestOpeningLocked(size_t index);
    void linkerLoop();
    jack_port_t* registerOutputPortLocked(size_t index);
    void finishOpeningLocked(size_t index);
    void closeInputLinkLocked(int index);
    void closeOutputLinkLocked(int index);
    // Sends what was queued on an output link (within a bound) and waits for
    // one more cycle to end.
    void drainLinkLocked(OutputLink& link);
    // Does the same for every output link before the clients leave a live
    // server.
    void drainOutputLocked();
    void waitForOutputToLeave(const std::function<bool()>& pending);

    // ---- What a sender asks while it waits for room in a link's ring ----
    uint64_t outputCycles() const override { return outCycles_.load(); }
    bool serverGone() const override { return serverGone_.load(); }
    long periodMicros() const override { return periodMicros_.load(); }
    int64_t jackToHostNanos() const override { return jackToHostNanos_.load(std::memory_order_relaxed); }
    void ranNoCycles() override { serverNotAnswering("running no cycles"); }

    // ---- JackVirtual.cpp: virtual endpoints as ports of ours ----
    // Says why JACK could never take `name` for a virtual endpoint's port. It
    // is empty if JACK could.
    std::string refusalOfName(const std::string& name) const;
    // Returns the published name. On failure it returns an empty name and
    // says why in `why`.
    std::string registerVirtualLocked(MIDIEndpointRef endpoint, VirtualPort& port, std::string& why);
    void unregisterVirtualLocked(VirtualPort& port);
    // Returns the full JACK names of the ports registered, joined by ", ".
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
    jack_client_t* client_ = nullptr;     // scans, and has our input ports
    jack_client_t* outClient_ = nullptr;  // our output ports
    // Whether the output client runs process cycles. It runs them only from
    // its first port on, so that a program that only listens pays for one
    // client's cycles, not two.
    bool outActive_ = false;
    ClientContext* context_ = nullptr;
    ClientContext* outContext_ = nullptr;
    // Every context made, newest first. None is ever freed (see above).
    const ClientContext* everyContext_ = nullptr;
    OutputTiming timing_ = OutputTiming::Now;
    bool hung_ = false;  // the server stopped answering, so we make no more calls to it
    bool everJoined_ = false;
    // Whether it said that no server answered. It says so once, at the first
    // attempt.
    bool toldNoServer_ = false;
    // Clients whose close never started because the server did not answer.
    // They are closed once it answers again.
    std::vector<jack_client_t*> abandoned_;
    std::map<std::string, std::string> clientPrettyNames_;  // during a scan
    bool exiting_ = false;                                  // no joining once the process exits
    Patience* patience_ = nullptr;                          // while a close or the exit runs
    std::map<uintptr_t, Endpoint> endpoints_;               // by tag, never reused
    std::map<MIDIEndpointRef, VirtualPort> virtualPorts_;
    std::atomic<size_t> virtualPortCount_{0};  // virtualPorts_.size(), for the reader without the lock
    // Set between leaving a server that went away and joining one again. What
    // virtual sources are given meanwhile reaches no JACK port and is counted.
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

    // The output links that the linker thread is to open, each with the
    // opening it was asked for. The thread starts at the first one.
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
    // reader must do. It is a semaphore, so that the process thread never
    // waits.
    sem_t readerWake_;
    // Held by whoever takes records out of the input ring, which is the reader
    // or the program's input thread (see deliverHeldInput). It guards these
    // two buffers as well. It is taken before the Layer's lock, never after
    // it.
    std::mutex drainMutex_;
    std::vector<uint8_t> readerRecord_;
    std::vector<Byte> readerList_;
};

}  // namespace midiplatform::jack
