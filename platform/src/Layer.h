// The core of the CoreMIDI-compatible layer. It holds one object table for
// clients, ports and endpoints and the connections from sources to input
// ports (Layer.cpp), and it runs the delivery thread that calls read
// callbacks (LayerDelivery.cpp).
//
// Threads and locks:
//   - `mutex_` guards every table, list and pending queue below. It is never
//     held while a read callback or a backend runs, so callbacks may call any
//     CoreMIDI function and backends may call received() from anywhere.
//   - The delivery thread runs the read callbacks, apart from the lists
//     handed over at once that the next point tells of. It paces each sink
//     (an input port or a virtual destination) to at most one delivery every
//     kPacingInterval. It joins the lists that arrived meanwhile into one
//     list of at most kJoinLimit bytes, with the packets in order. While a
//     sender keeps outpacing that, so that every delivery joins several lists
//     and none is left waiting, the sink's interval doubles up to
//     kLongestPacingInterval. Any other delivery sets it back.
//   - Some lists are handed to the read callback at once, on the thread that
//     brought them (the JACK reader, the ALSA input thread, the bus's
//     sender), since the delivery thread would do nothing else with them.
//     That happens for a list that arrives at a source with one input port,
//     when the port's sink has nothing pending, its pacing interval has
//     passed, and its read callback is the library's own with room in its
//     queue. The same holds for a list to a virtual destination's port. The
//     sink then counts as being delivered to, as on the delivery thread, and
//     lists that come meanwhile wait in it. The library's callback calls
//     nothing of the layer back.
//   - Some senders can wait, because they are threads of this process: the
//     bus and virtual sources. Their lists are not handed to a read callback
//     whose consumer is full, as the library's read callback tells through
//     inputQueueHasRoom. They stay in the sink's backlog, so that their
//     senders wait for room instead of the consumer losing them. A consumer
//     that makes no room for kConsumerPatience is deemed stuck and gets them
//     all the same. Lists from real backends, whose peers cannot wait, are
//     always delivered.
//   - Time stamps. Lists from senders that can wait (the bus, virtual
//     sources, sends to virtual destinations) carry the host time of their
//     send, so a packet stamped 0 gets the time at which it was sent. A
//     packet stamped later than that waits in its sink's `timed` list, in
//     order of time, with packets of one time in the order sent. At its time
//     the delivery thread moves it to the sink's backlog, so it reaches the
//     read callback then, with its stamp. Scheduled packets do not count
//     toward the backlog limit, so sending ahead never makes a sender wait.
//     Lists from real backends carry the time at which they arrived there
//     and are never held back for it, because a JACK frame's time may lie up
//     to a period ahead. A list with a packet due later never goes to a read
//     callback at once on its sender's thread, and neither does any list
//     while a timed packet of its sink is due. A list that does go at once
//     keeps its packets stamped 0 as they are, since the library's callback
//     takes those as arriving when it runs, which is the time of the send.
//   - The notification thread starts with the first client that has a
//     notify callback. It sleeps until the endpoint lists change or a
//     backend says they may have. Then it refreshes the backends, works out
//     what was added and removed since its last round, looks again a few
//     times over the next 200 ms for backends that show a change late, and
//     sleeps again. It runs no notify callback itself. As on a Mac, they all
//     run on the run loop of the thread that made the program's first
//     client, while that thread runs it (CFRunLoop.cpp), and never while it
//     does not. A round waits for that loop in `rounds_`.
//   - The Layer is created on the first CoreMIDI call and never destroyed, so
//     that a delivery thread still running while the process exits finds it
//     intact.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <semaphore.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace midiplatform {

class Backend;

using Clock = std::chrono::steady_clock;

// Tuning values of the delivery thread.
constexpr std::chrono::microseconds kPacingInterval{32};
// A stream denser than one list per kPacingInterval fills the library's 64
// entries in 2 ms whatever its rate. At this interval they last 32 ms, which
// is long enough for a poller that the system did not schedule for a while.
constexpr std::chrono::microseconds kLongestPacingInterval{512};
constexpr size_t kJoinLimit = 64 * 1024;
// A sink this many bytes behind makes its senders wait for room, while the
// delivery thread never waits. So a flood cannot fill the memory of the host
// process, and nothing is dropped.
constexpr size_t kBacklogLimit = 16 * kJoinLimit;

// While a full consumer holds lists back, the sink is looked at again after
// this long at first, then less often, up to kLongestRoomRecheck.
constexpr std::chrono::microseconds kLongestRoomRecheck{1000};
constexpr std::chrono::seconds kConsumerPatience{1};

// paramErr means an argument that the call cannot use.
constexpr OSStatus kParamErr = -50;

enum class EndpointKind { Source, Destination };

// String properties by key ("name", "manufacturer", "model", "displayName").
using Properties = std::map<std::u16string, std::u16string>;

std::u16string toUtf16(const std::string& utf8);
std::string toUtf8(const std::u16string& units);

class Layer {
public:
    static Layer& instance();

    // ---- What backends call ----
    MIDIEndpointRef addEndpoint(Backend* owner, EndpointKind kind, Properties properties, uintptr_t tag);
    void removeEndpoint(MIDIEndpointRef endpoint);
    // New values for an endpoint that stays the same object (a port renamed,
    // its metadata changed), so that its reference lives on.
    void setEndpointProperties(MIDIEndpointRef endpoint, Properties properties);
    // Copies a packet list that arrived at a source, then delivers it to
    // every input port connected to it. A list that another program sent to
    // the port through which a backend published a virtual destination is
    // copied too, then delivered to the destination's read callback.
    void received(MIDIEndpointRef endpoint, const MIDIPacketList* list);
    // Tells that lists which arrived at a source were lost before the next
    // one, in a full ring or for want of memory for a copy. Every input port
    // connected to the source learns so just before that next list, as if its
    // own copy had failed.
    void inputLost(MIDIEndpointRef source);
    // The name of the program's first client, when it made one before any
    // other CoreMIDI call, or else empty. It is fixed once the layer has
    // started.
    std::string programName();
    // Tells that endpoints may have come or gone, and wakes the notification
    // thread, which refreshes the backends. It never blocks, takes no lock,
    // and may be called from any thread, a server's notification thread
    // included.
    void setupMayHaveChanged();
    // Sets where a backend publishes a virtual endpoint now, for its
    // "tessmidiPublishedNames", when that changes after publishVirtual()
    // returned, as when a server is joined again. An empty `where` means
    // nowhere any more.
    void setPublishedName(MIDIEndpointRef endpoint, Backend* backend, const std::string& where);

    // ---- Input held for the program's input thread (HeldInput.h) ----
    // From now on the input thread's waits call `backend`'s
    // deliverHeldInput(), until releaseHeldInput(backend) has returned.
    void holdInputFor(Backend* backend);
    void releaseHeldInput(Backend* backend);
    void deliverHeldInput();

    // ---- What the CoreMIDI functions call ----
    ItemCount endpointCount(EndpointKind kind);
    MIDIEndpointRef endpointAt(EndpointKind kind, ItemCount index);
    OSStatus stringProperty(MIDIObjectRef object, CFStringRef key, CFStringRef* value);

    OSStatus createClient(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon, MIDIClientRef* outClient);
    OSStatus disposeClient(MIDIClientRef client);
    OSStatus createInputPort(MIDIClientRef client, CFStringRef name, MIDIReadProc readProc, void* refCon,
                             MIDIPortRef* outPort);
    OSStatus createOutputPort(MIDIClientRef client, CFStringRef name, MIDIPortRef* outPort);
    OSStatus disposePort(MIDIPortRef port);
    OSStatus connectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon);
    OSStatus disconnectSource(MIDIPortRef port, MIDIEndpointRef source);
    OSStatus send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list);

    OSStatus createVirtualSource(MIDIClientRef client, CFStringRef name, MIDIEndpointRef* outSource);
    OSStatus createVirtualDestination(MIDIClientRef client, CFStringRef name, MIDIReadProc readProc, void* refCon,
                                      MIDIEndpointRef* outDestination);
    OSStatus disposeVirtualEndpoint(MIDIEndpointRef endpoint);
    // Why the calling thread's latest createVirtualSource or
    // createVirtualDestination failed, where the layer or a backend said.
    std::string lastVirtualRefusal();
    OSStatus receivedFromVirtualSource(MIDIEndpointRef source, const MIDIPacketList* list);

    // The objects (clients, ports, endpoints) alive now, for leak checks.
    size_t liveObjectCount();

private:
    Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    enum class Kind { Client, InputPort, OutputPort, Endpoint };

    // Lists that wait for one sink's next delivery. Consecutive lists with the
    // same connection refCon are joined into one batch while it has room.
    struct Batch {
        std::vector<Byte> bytes;  // A packet list, with a 4-byte header and then packets.
        UInt32 packets = 0;
        UInt32 lists = 0;  // The lists joined into this batch.
        void* connRefCon = nullptr;
        bool senderWaits = false;  // Its lists came from senders that can wait.
        bool lostBefore = false;   // Lists meant for the sink were lost just before it.
    };

    struct Sink {
        MIDIReadProc readProc = nullptr;
        void* refCon = nullptr;
        MIDIClientRef client = 0;
        bool disposed = false;
        bool scheduled = false;  // The sink is in ready_.
        Clock::time_point lastDelivery{};
        Clock::duration interval = kPacingInterval;  // The time from lastDelivery to the next.
        std::deque<Batch> pending;
        size_t pendingBytes = 0;  // The bytes of all batches in `pending`.
        // Set when a list was lost for the sink since the last batch began.
        // The next list then starts a batch of its own that says so.
        bool lossPending = false;
        // While the consumer is full, these say since when, and when to look
        // again.
        bool consumerFull = false;
        Clock::time_point fullSince{};
        Clock::time_point recheckAt{};
        Clock::duration recheckDelay = kPacingInterval;
        // Packets due later, by host time. Each is a whole packet, header and
        // data.
        struct Timed {
            std::vector<Byte> packet;
            void* connRefCon = nullptr;
        };
        std::multimap<MIDITimeStamp, Timed> timed;
        // Its callback is held past its dispose. Only fault injection sets it.
        bool heldPastDispose = false;
        // The thread that runs the callback now outside the delivery thread
        // (see deliverNowLocked), or none.
        std::thread::id directOn{};
    };

    struct Connection {
        std::shared_ptr<Sink> sink;
        MIDIPortRef port;
        void* connRefCon;
    };

    struct Object {
        Kind kind;
        MIDIObjectRef ref = 0;
        std::u16string name;
        MIDIClientRef client = 0;    // The client of a port or virtual endpoint.
        std::shared_ptr<Sink> sink;  // Used by input ports and virtual destinations.
        // The fields of endpoints follow.
        EndpointKind endpointKind = EndpointKind::Source;
        Backend* backend = nullptr;  // It is null for virtual endpoints.
        uintptr_t tag = 0;
        Properties properties;
        std::vector<Connection> connections;  // A source's input ports to feed.
        // Where each backend published a virtual endpoint.
        std::vector<std::pair<Backend*, std::string>> published;
        // The fields of clients follow.
        std::vector<MIDIObjectRef> owned;  // The client's ports and virtual endpoints.
        MIDINotifyProc notifyProc = nullptr;
        void* notifyRefCon = nullptr;
        // An output port keeps the backends' destinations it sent to, and its
        // sends under way.
        std::vector<MIDIEndpointRef> sentTo;
        // Sends count down without the lock. The last one of a disposed port
        // takes the lock to let go of the destinations.
        std::atomic<int> sending{0};
        std::atomic<bool> disposed{false};
    };
    using ObjectPtr = std::shared_ptr<Object>;

    // ---- Layer.cpp ----
    // This is inline, as find() is, because every CoreMIDI call passes here.
    void ensureStarted() {
        std::call_once(started_, [this] { start(); });
    }
    // Starts the delivery thread and the backends, once.
    void start();
    void refreshBackends();
    MIDIObjectRef nextRef(bool highBit);
    // The object of `ref` if it is of `kind`, or else null. The caller holds
    // the lock. A caller that uses the object after letting go of the lock,
    // or after taking it out of the table, takes a share of it by copying the
    // pointer; the send and receive paths only look. It is inline, since
    // those paths look up two or three objects for every list.
    const ObjectPtr& find(MIDIObjectRef ref, Kind kind) {
        auto it = objects_.find(ref);
        return it != objects_.end() && it->second->kind == kind ? it->second : noObject_;
    }
    static const ObjectPtr noObject_;
    std::vector<MIDIEndpointRef>& endpointsOf(EndpointKind kind);
    // Gives `object` its reference, enters it into the table (and an
    // endpoint into its list), and returns the reference.
    MIDIObjectRef enterLocked(const ObjectPtr& object);
    // Takes a port or virtual endpoint off its client's list.
    void disownLocked(const Object& object);
    std::shared_ptr<Sink> makeSink(MIDIClientRef client, MIDIReadProc readProc, void* refCon);
    ObjectPtr makeVirtualEndpoint(EndpointKind kind, CFStringRef name);
    // Gives `object` a reference and enters it into the table as one of the
    // client's own, which end with it.
    OSStatus adopt(MIDIClientRef client, ObjectPtr object, MIDIObjectRef* out);
    void eraseEndpointLocked(const ObjectPtr& endpoint);
    // A backend's destination that no output port of ours may send to any more.
    struct UnusedDestination {
        Backend* backend;
        MIDIEndpointRef ref;
        uintptr_t tag;
    };
    void disposePortLocked(const ObjectPtr& port, std::vector<std::pair<ObjectPtr, int>>& changed,
                           std::vector<UnusedDestination>& unused);
    void unusedDestinationsLocked(Object& port, std::vector<UnusedDestination>& unused);
    void releaseDestinations(const std::vector<UnusedDestination>& unused);
    void finishSend(Object& port);
    void disposeSinkLocked(Sink& sink);
    void waitUntilNotDeliveringLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sink>& sink);
    void waitUntilClientIdleLocked(std::unique_lock<std::mutex>& lock, MIDIClientRef client);
    void notifyConnections(const std::vector<std::pair<ObjectPtr, int>>& changed);

    // ---- LayerDelivery.cpp ----
    void fanOut(std::unique_lock<std::mutex>& lock, const Object& source, const MIDIPacketList* list);
    void waitForRoomLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sink>& sink);
    void enqueueLocked(const std::shared_ptr<Sink>& sink, const MIDIPacketList* list, size_t listBytes,
                       void* connRefCon, bool senderWaits);
    // Appends packets to the sink's backlog, joined to its last batch where
    // that can take them. It returns false when there was no memory for them.
    bool appendLocked(Sink& sink, const Byte* packets, size_t packetBytes, UInt32 count, void* connRefCon,
                      bool senderWaits);
    // Puts the sink in ready_, for the delivery thread to look at.
    void scheduleLocked(const std::shared_ptr<Sink>& sink, bool hadPending, MIDITimeStamp firstTimed);
    // Moves the sink's timed packets that are due at host time `now` into
    // its backlog.
    void releaseDueLocked(Sink& sink, MIDITimeStamp now);
    // Runs the sink's callback with `list` on this thread, with the lock let
    // go meanwhile, if the delivery thread would deliver it at once anyway.
    // Otherwise it does nothing and returns false.
    bool deliverNowLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sink>& sink,
                          const MIDIPacketList* list, void* connRefCon, bool senderWaits);
    bool deliveringDirectlyToLocked(MIDIClientRef client) const;
    // Whether the front batch must wait for its consumer to make room.
    bool holdBackLocked(Sink& sink, Clock::time_point now);
    std::vector<Byte> takeSpareLocked();
    void giveSpareLocked(std::vector<Byte>&& bytes);
    void deliveryLoop();

    // ---- Virtual endpoints as other programs see them (VirtualEndpoints.cpp) ----
    // Returns why a backend refused the endpoint ("jack: ..."), or empty.
    std::string publishVirtual(const ObjectPtr& endpoint);
    // Publishes the endpoint after it was adopted as *out, or disposes of it
    // again if a backend refused it.
    OSStatus finishVirtual(const ObjectPtr& endpoint, MIDIEndpointRef* out);
    void withdrawVirtual(const std::vector<MIDIEndpointRef>& endpoints);

    // ---- Notifications (Notifications.cpp) ----
    struct Change {
        MIDIEndpointRef endpoint;
        EndpointKind kind;
        bool added;
    };
    void startNotifier();
    void wakeNotifierLocked();
    bool awaitNotifierWake(Clock::time_point deadline);
    void notificationLoop();
    void notifyRound();
    std::vector<Change> changesSinceLastRoundLocked();
    void waitUntilNotNotifyingLocked(std::unique_lock<std::mutex>& lock, MIDIClientRef client);
    // Adopts the first client's thread, whose run loop is where notify
    // callbacks run.
    void adoptRunLoopLocked();
    static void performRounds(void* layer);
    struct Watcher {
        MIDIClientRef client;
        MIDINotifyProc proc;
        void* refCon;
    };
    struct Round {
        std::vector<Watcher> watchers;
        std::vector<Change> changes;
    };
    void deliverRound(const Round& round);

    std::once_flag started_;
    // The backends that hold input for the program's input thread. The mutex
    // is held while one of them delivers it, and taken before any backend's
    // lock.
    std::mutex holdersMutex_;
    std::vector<Backend*> holders_;
    std::mutex programNameMutex_;
    std::string programName_;
    bool programNamed_ = false;
    std::vector<std::unique_ptr<Backend>> backends_;

    std::mutex mutex_;
    std::condition_variable work_;       // Tells the delivery thread that something is ready.
    std::condition_variable delivered_;  // Tells disposers that a callback has returned.
    std::condition_variable drained_;    // Tells senders that a sink's backlog shrank.
    std::unordered_map<MIDIObjectRef, ObjectPtr> objects_;
    std::vector<MIDIEndpointRef> sources_;
    std::vector<MIDIEndpointRef> destinations_;
    uint32_t lowCounter_ = 0;
    uint32_t highCounter_ = 0;
    std::deque<std::shared_ptr<Sink>> ready_;
    std::vector<std::vector<Byte>> spare_;
    std::shared_ptr<Sink> delivering_;  // The sink whose callback runs now.
    // Sinks whose callbacks run now on backends' threads (deliverNowLocked).
    std::vector<std::shared_ptr<Sink>> deliveringDirectly_;
    std::thread::id deliveryThreadId_;
    std::thread deliveryThread_;

    std::once_flag notifierStarted_;
    sem_t notifierWake_;
    bool notifierRunning_ = false;
    MIDIClientRef notifying_ = 0;  // The client whose notify callback runs now.
    bool firstClientMade_ = false;
    CFRunLoopRef notifyRunLoop_ = nullptr;
    CFRunLoopSourceRef notifySource_ = nullptr;
    std::thread::id runLoopThreadId_;
    // Rounds that wait for the run loop. The oldest go when too many wait.
    std::deque<Round> rounds_;
    // The endpoints as the last round announced them.
    std::vector<MIDIEndpointRef> announcedSources_;
    std::vector<MIDIEndpointRef> announcedDestinations_;
};

}  // namespace midiplatform
