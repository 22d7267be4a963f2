// Links: each is one port of ours, connected to one JACK port of another
// client or standing for a virtual endpoint, with what it keeps between the
// program and JACK's process thread. An input link has its port and the
// endpoint it listens for; an output link has its port and its two rings,
// events due now and events due later, and the sending side that fills them.
// JackBackend decides when a link opens and closes, makes and connects its
// port and waits for its cycles; the link keeps its own state.
//
// Who calls what:
//   - The backend, under its `mutex_`, opens a link, gives it its port,
//     withdraws the port and releases the link; `used` and the opening's
//     count change only there. A link's port is withdrawn (set to none) first,
//     and unregistered only after the process thread was seen to finish a
//     cycle without it.
//   - Senders, on their own threads, call OutputLink::send(), which holds the
//     link's send lock while it fills the rings, so that each ring has one
//     writer. The lock also guards the destination, the splitter and the
//     scratch buffers, and whoever changes the destination or resets the
//     rings takes it too.
//   - JACK's process threads call InputLink::readCycle() and
//     OutputLink::writeCycle(), which touch only the port whose pointer is
//     set, the rings and atomic counters: no allocation, lock or print. The
//     process thread is each ring's one reader.
//   - A drainer (a close, the exit) asks holdsAny() without a lock and
//     queuedBytes() under the send lock, which it takes itself.
//
// Who frees what: the rings are made at a link's first use and kept for the
// life of the process, as the links are, so that a process thread still
// running at exit finds them intact. Ports are the backend's to unregister.
#pragma once

#include "../Layer.h"
#include "JackLibrary.h"
#include "MidiEventSplitter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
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
// The size of each of an output link's rings (JACK rounds it up to a power
// of two).
constexpr size_t kOutputRingBytes = 256 * 1024;

// When the output is placed (TESSMIDI_JACK_TIMING): "now" (the default)
// puts every event at the start of the next cycle, the least latency;
// "cycle" puts it at its offset within the cycle after the one in which it
// was sent: one period later, with no jitter.
enum class OutputTiming { Now, Cycle };

// The backend's name, in what it and its links say.
constexpr const char* kBackendName = "jack";

// Our input port, connected to one JACK source, or a virtual destination's
// port.
class InputLink {
public:
    explicit InputLink(const JackLibrary& jack) : jack_(jack) {}
    InputLink(const InputLink&) = delete;
    InputLink& operator=(const InputLink&) = delete;

    // ---- the backend's, under its mutex_ ----
    bool used() const { return used_; }
    // Takes the slot; the process thread reads the port from its next cycle on.
    void open(jack_port_t* port, MIDIEndpointRef source);
    // The port, which the process thread no longer reads once a cycle has
    // ended since; none if it had none.
    jack_port_t* withdrawPort() { return port_.exchange(nullptr); }
    // Frees the slot, after its port was withdrawn.
    void release();

    // ---- JACK's process thread of the input client ----
    // The port to read this cycle, or none.
    jack_port_t* livePort() const { return port_.load(std::memory_order_acquire); }
    // What the port brought in one cycle: nothing, a record in the ring, or
    // a record that the full ring lost (counted in `eventsLost`).
    enum class Cycle { None, Recorded, Lost };
    Cycle readCycle(jack_client_t* client, jack_port_t* port, jack_nframes_t frames, jack_ringbuffer_t* ring,
                    std::atomic<uint64_t>& eventsLost);

private:
    const JackLibrary& jack_;
    std::atomic<jack_port_t*> port_{nullptr};  // set: the process thread reads it
    std::atomic<MIDIEndpointRef> source_{0};
    bool used_ = false;
    // The source of a record that the full ring lost, until the port's next
    // record carries the mark; the process thread's alone.
    MIDIEndpointRef lostFor_ = 0;
};

// What a sender asks the backend while it waits for room in a ring.
class SendWatch {
public:
    virtual uint64_t outputCycles() const = 0;
    virtual bool serverGone() const = 0;
    virtual long periodMicros() const = 0;
    // Host time (mach_absolute_time) minus JACK's time, in nanoseconds.
    virtual int64_t jackToHostNanos() const = 0;
    // The server ran no cycle while the sender waited.
    virtual void ranNoCycles() = 0;

protected:
    ~SendWatch() = default;
};

// What the output client's process thread knows of one cycle, for every
// output link.
struct OutputCycle {
    jack_client_t* client = nullptr;
    jack_nframes_t frames = 0;
    jack_nframes_t cycleFrame = 0;
    jack_time_t cycleMicros = 0;
    jack_time_t previousCycleMicros = 0;
    double framesPerMicro = 0;
    OutputTiming timing = OutputTiming::Now;
    // Counted here, reported by the reader.
    std::atomic<uint64_t>* eventsTooLarge = nullptr;
    std::atomic<uint64_t>* timedSentEarly = nullptr;
};

// Our output port, connected to one JACK destination, or a virtual source's
// port.
class OutputLink {
public:
    explicit OutputLink(const JackLibrary& jack) : jack_(jack) {}
    OutputLink(const OutputLink&) = delete;
    OutputLink& operator=(const OutputLink&) = delete;

    // ---- the backend's, under its mutex_ ----
    bool used() const { return used_; }
    // Makes the rings at the link's first use; false without memory.
    bool makeRings();
    bool hasRings() const { return ring_ != nullptr; }
    // Under the send lock: the destination's tag that senders must give, and
    // the name of its port, for reports. The splitter starts afresh.
    void assign(uintptr_t destination, const std::string& portName);
    // Under the send lock: senders of the destination's tag take nothing from
    // now on.
    void unassign();
    // The name of the destination's port: changed only under the backend's
    // mutex_ as well, so that it may be read under that alone.
    const std::string& portName() const { return portName_; }
    // Takes the slot for a destination whose port is still to be made and
    // connected: senders fill the rings meanwhile. Each opening has its own
    // count, so that a job for an opening that is over finds it so.
    void beginOpening();
    bool opening() const { return opening_.load(); }
    uint64_t openings() const { return openings_; }
    // The job of the current opening is done (or taken over).
    void endOpeningJob() { ++openings_; }
    void setPort(jack_port_t* port) { port_.store(port); }
    jack_port_t* port() const { return port_.load(); }
    // The process thread drains the rings into the port from its next cycle on.
    void setReady();
    // Takes the slot for a virtual source's port, which is ready at once.
    void publish(jack_port_t* port);
    // What is scheduled for later goes out at once, for a close or the exit.
    void flushTimed() { flushTimed_.store(true); }
    bool ready() const { return ready_.load(); }
    // The process thread writes nothing into the port from its next cycle on.
    void stopWriting() { ready_ = false; }
    // Stops writing and ends the opening; the port, which the process thread
    // no longer reads once a cycle has ended since; none if it had none.
    jack_port_t* withdrawPort();
    // Frees the slot, after its port was withdrawn: what the rings hold is
    // dropped, under the send lock.
    void release();
    // For a client that leaves, which has stopped writing: the port alone,
    // which the process thread no longer reads once a cycle has ended since.
    jack_port_t* takePort() { return port_.exchange(nullptr); }
    // Then frees the slot and ends its opening, as release() does.
    void forget();
    // Drops what the rings hold, under the send lock.
    void resetRings();

    // ---- any thread ----
    // Whether anything waits in the rings; without a lock.
    bool holdsAny() const;
    // The MIDI bytes that wait in the rings, under the send lock.
    size_t queuedBytes();

    // ---- senders ----
    // Cuts the list into events and puts them whole into the rings, waiting
    // for room while the process thread drains them. False if the link was
    // closed (or is closing) meanwhile, and took nothing.
    bool send(uintptr_t destination, const MIDIPacketList* list, SendWatch& watch);

    // ---- JACK's process thread of the output client ----
    // The port to write this cycle, or none.
    jack_port_t* livePort() const { return port_.load(std::memory_order_acquire); }
    // Clears the port's buffer and moves what is due from the rings into it;
    // true if the reader has something to report.
    bool writeCycle(jack_port_t* port, const OutputCycle& cycle);

private:
    void resetRingsLocked();
    void writeRecords(jack_ringbuffer_t* ring, std::vector<uint8_t>& records, SendWatch& watch);

    const JackLibrary& jack_;
    std::atomic<jack_port_t*> port_{nullptr};  // set: the process thread clears it every cycle
    std::atomic<bool> ready_{false};           // and also drains the rings into it
    jack_ringbuffer_t* ring_ = nullptr;        // made at first use, kept: events due now
    // Events sent for a later time, in the order sent; the process thread
    // places each at the frame of its time, in the cycle that covers it, and
    // merges them with those of `ring_` in the order of their frames.
    jack_ringbuffer_t* timedRing_ = nullptr;
    // Set while the link drains for its close or the exit: what is scheduled
    // goes out now (counted in OutputCycle::timedSentEarly).
    std::atomic<bool> flushTimed_{false};
    bool used_ = false;
    // From the first send to a destination until its connection carries
    // events, which the backend makes and waits for; senders fill the rings
    // meanwhile.
    std::atomic<bool> opening_{false};
    uint64_t openings_ = 0;
    // Held by senders while they fill the rings; it also guards the fields
    // below.
    std::mutex sendMutex_;
    uintptr_t destination_ = 0;  // the endpoint's tag, 0 when free
    std::string portName_;       // the destination's, for reports
    MidiEventSplitter splitter_{kEventPieceLimit};
    std::vector<uint8_t> records_;       // scratch for one packet list
    std::vector<uint8_t> timedRecords_;  // the same, for its events due later
};

// The links of one direction: kMaxLinks slots for the ports connected to
// other clients', then kMaxVirtualPorts for virtual endpoints' ports.
template <typename Link>
class LinkTable {
public:
    explicit LinkTable(const JackLibrary& jack) : links_(make(jack, std::make_index_sequence<kLinkSlots>())) {}

    Link& operator[](size_t index) { return links_[index]; }
    auto begin() { return links_.begin(); }
    auto end() { return links_.end(); }
    size_t size() const { return links_.size(); }
    size_t indexOf(const Link& link) const { return static_cast<size_t>(&link - links_.data()); }
    // The index of the first slot not in use, or -1: of the links' slots, or
    // with `virtualPort` of the virtual endpoints'. Under the backend's mutex_.
    int freeSlot(bool virtualPort = false) const {
        for (size_t index = virtualPort ? kMaxLinks : 0; index < (virtualPort ? kLinkSlots : kMaxLinks); ++index)
            if (!links_[index].used()) return static_cast<int>(index);
        return -1;
    }

private:
    // Links hold a lock and atomics, so they are made in place.
    template <size_t... Index>
    static std::array<Link, kLinkSlots> make(const JackLibrary& jack, std::index_sequence<Index...>) {
        return {{(static_cast<void>(Index), Link(jack))...}};
    }

    std::array<Link, kLinkSlots> links_;
};

}  // namespace midiplatform::jack
