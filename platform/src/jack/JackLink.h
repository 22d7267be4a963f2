// A link is one port of ours, connected to one JACK port of another client
// or standing for a virtual endpoint, with what it keeps between the program
// and JACK's process thread. An input link holds its port and the endpoint it
// listens for. An output link holds its port, its two rings (events due now
// and events due later) and the sending side that fills them. JackBackend
// decides when a link opens and closes, makes and connects its port and
// waits for its cycles; the link keeps its own state.
//
// Who calls what:
//   - The backend opens a link, gives it its port, withdraws the port and
//     releases the link, always under its `mutex_`, which is also the only
//     place where `used` and the count of openings change. It withdraws a
//     port (sets it to none) first, and unregisters it only after it has seen
//     the process thread finish a cycle without it.
//   - Senders call OutputLink::send() on their own threads. It holds the
//     link's send lock while it fills the rings, so that each ring has one
//     writer. The lock also guards the destination, the splitter and the
//     scratch buffers, and whoever changes the destination or resets the
//     rings takes it too.
//   - JACK's process threads call InputLink::readCycle() and
//     OutputLink::writeCycle(). These touch only the port whose pointer is
//     set, the rings and atomic counters, and they never allocate, lock or
//     print. The process thread is the one reader of each ring.
//   - A drainer (a close, or the exit) asks holdsAny() without a lock, and
//     queuedBytes(), which takes the send lock itself.
//
// Who frees what: a link makes its rings at its first use and keeps them for
// the life of the process, as the backend keeps its links, so that a process
// thread still running at exit finds them intact. The backend unregisters
// the ports.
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

// The largest event written to a JACK port. A SysEx longer than this goes
// out as several events. A port buffer holds about 32 KiB, so several pieces fit
// one cycle and a long SysEx streams at nearly the buffer's rate.
constexpr size_t kEventPieceLimit = 4096;
// How many links to other clients' ports may be open at the same time, each
// way.
constexpr size_t kMaxLinks = 64;
// How many virtual endpoints may be published at the same time, each way.
// Their ports have slots of their own after the links', so that however many
// a program publishes, its devices keep all kMaxLinks.
constexpr size_t kMaxVirtualPorts = 64;
constexpr size_t kLinkSlots = kMaxLinks + kMaxVirtualPorts;
// The size of each of an output link's rings. JACK rounds it up to a power
// of two.
constexpr size_t kOutputRingBytes = 256 * 1024;

// Where in a cycle the output goes (TESSMIDI_JACK_TIMING). "now", the
// default, puts every event at the start of the next cycle, for the least
// latency. "cycle" puts it at its offset within the cycle after the one in
// which it was sent, which is one period later but without jitter.
enum class OutputTiming { Now, Cycle };

// The backend's name, which its reports and its links' reports carry.
constexpr const char* kBackendName = "jack";

// Our input port, connected to one JACK source, or the port of a virtual
// destination.
class InputLink {
public:
    explicit InputLink(const JackLibrary& jack) : jack_(jack) {}
    InputLink(const InputLink&) = delete;
    InputLink& operator=(const InputLink&) = delete;

    // ---- The backend calls these under its mutex_ ----
    bool used() const { return used_; }
    // Takes the slot. The process thread reads the port from its next cycle on.
    void open(jack_port_t* port, MIDIEndpointRef source);
    // Returns the port, or none if the link had none. The process thread no
    // longer reads it once a cycle has ended after this.
    jack_port_t* withdrawPort() { return port_.exchange(nullptr); }
    // Frees the slot, after the backend has withdrawn and unregistered its port.
    void release();

    // ---- JACK's process thread of the input client calls these ----
    // The port to read in this cycle, or none.
    jack_port_t* livePort() const { return port_.load(std::memory_order_acquire); }
    // What the port brought in one cycle: nothing, a record in the ring, or
    // a record that the full ring had no room for (counted in `eventsLost`).
    enum class Cycle { None, Recorded, Lost };
    Cycle readCycle(jack_client_t* client, jack_port_t* port, jack_nframes_t frames, jack_ringbuffer_t* ring,
                    std::atomic<uint64_t>& eventsLost);

private:
    const JackLibrary& jack_;
    std::atomic<jack_port_t*> port_{nullptr};  // While it is set, the process thread reads it.
    std::atomic<MIDIEndpointRef> source_{0};
    bool used_ = false;
    // The source of a record that the full ring lost, until the port's next
    // record carries the mark. Only the process thread touches it.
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
    // Tells the backend that the server ran no cycle while the sender waited.
    virtual void ranNoCycles() = 0;

protected:
    ~SendWatch() = default;
};

// What the output client's process thread knows of one cycle. It hands the
// same to every output link.
struct OutputCycle {
    jack_client_t* client = nullptr;
    jack_nframes_t frames = 0;
    jack_nframes_t cycleFrame = 0;
    jack_time_t cycleMicros = 0;
    jack_time_t previousCycleMicros = 0;
    double framesPerMicro = 0;
    OutputTiming timing = OutputTiming::Now;
    // The links count here, and the reader reports the counts.
    std::atomic<uint64_t>* eventsTooLarge = nullptr;
    std::atomic<uint64_t>* timedSentEarly = nullptr;
};

// Our output port, connected to one JACK destination, or the port of a
// virtual source.
class OutputLink {
public:
    explicit OutputLink(const JackLibrary& jack) : jack_(jack) {}
    OutputLink(const OutputLink&) = delete;
    OutputLink& operator=(const OutputLink&) = delete;

    // ---- The backend calls these under its mutex_ ----
    bool used() const { return used_; }
    // Makes the rings at the link's first use. False if there is no memory
    // for them.
    bool makeRings();
    bool hasRings() const { return ring_ != nullptr; }
    // Sets, under the send lock, the destination's tag that senders must give
    // and the name of its port for reports. The splitter starts afresh.
    void assign(uintptr_t destination, const std::string& portName);
    // Clears the destination's tag under the send lock, so that its senders
    // take nothing from now on.
    void unassign();
    // The name of the destination's port. It changes only under the backend's
    // mutex_ as well, so that holding that lock is enough to read it.
    const std::string& portName() const { return portName_; }
    // Takes the slot for a destination whose port is still to be made and
    // connected, while senders fill the rings. Each opening has its own count,
    // so that a job for an opening that is over can tell.
    void beginOpening();
    bool opening() const { return opening_.load(); }
    uint64_t openings() const { return openings_; }
    // Marks the job of the current opening as done, or taken over.
    void endOpeningJob() { ++openings_; }
    void setPort(jack_port_t* port) { port_.store(port); }
    jack_port_t* port() const { return port_.load(); }
    // Ends the opening. The process thread drains the rings into the port
    // from its next cycle on.
    void setReady();
    // Takes the slot for a virtual source's port, which is ready at once.
    void publish(jack_port_t* port);
    // Sends what is scheduled for later at once, for a close or the exit.
    void flushTimed() { flushTimed_.store(true); }
    bool ready() const { return ready_.load(); }
    // The process thread writes nothing into the port from its next cycle on.
    void stopWriting() { ready_ = false; }
    // Stops writing, ends the opening and returns the port, or none if the
    // link had none. The process thread no longer reads the port once a cycle
    // has ended after this.
    jack_port_t* withdrawPort();
    // Frees the slot after the port was withdrawn, and drops what the rings
    // hold under the send lock.
    void release();
    // Returns the port alone, for a client that leaves and has already
    // stopped writing. The process thread no longer reads it once a cycle has
    // ended after this.
    jack_port_t* takePort() { return port_.exchange(nullptr); }
    // Frees the slot after takePort() and ends the opening, dropping what the
    // rings hold as release() does.
    void forget();
    // Drops what the rings hold, under the send lock.
    void resetRings();

    // ---- Any thread may call these ----
    // Whether anything waits in the rings. It takes no lock.
    bool holdsAny() const;
    // The MIDI bytes that wait in the rings. It takes the send lock.
    size_t queuedBytes();

    // ---- Senders call this ----
    // Cuts the list into events and puts them whole into the rings, waiting
    // for room while the process thread drains them. Returns false, having
    // taken nothing, if the link was closed (or began to close) meanwhile.
    bool send(uintptr_t destination, const MIDIPacketList* list, SendWatch& watch);

    // ---- JACK's process thread of the output client calls these ----
    // The port to write in this cycle, or none.
    jack_port_t* livePort() const { return port_.load(std::memory_order_acquire); }
    // Clears the port's buffer and moves what is due from the rings into it.
    // Returns true if it counted something for the reader to report.
    bool writeCycle(jack_port_t* port, const OutputCycle& cycle);

private:
    void resetRingsLocked();
    void writeRecords(jack_ringbuffer_t* ring, std::vector<uint8_t>& records, SendWatch& watch);

    const JackLibrary& jack_;
    // While the port is set, the process thread clears its buffer every
    // cycle, and while the link is also ready it drains the rings into it.
    std::atomic<jack_port_t*> port_{nullptr};
    std::atomic<bool> ready_{false};
    jack_ringbuffer_t* ring_ = nullptr;  // Events due now. Made at first use and kept.
    // Events sent for a later time, in the order sent. The process thread
    // places each at the frame of its time, in the cycle that covers it, and
    // merges them with those of `ring_` in the order of their frames.
    jack_ringbuffer_t* timedRing_ = nullptr;
    // Set while the link drains for its close or the exit. What is scheduled
    // then goes out at once, counted in OutputCycle::timedSentEarly.
    std::atomic<bool> flushTimed_{false};
    bool used_ = false;
    // Set from the first send to a destination until its connection carries
    // events, which the backend makes and waits for. Senders fill the rings
    // meanwhile.
    std::atomic<bool> opening_{false};
    uint64_t openings_ = 0;
    // Senders hold it while they fill the rings. It also guards the fields
    // below.
    std::mutex sendMutex_;
    uintptr_t destination_ = 0;  // The endpoint's tag, or 0 when the link is free.
    std::string portName_;       // The destination's port, for reports.
    MidiEventSplitter splitter_{kEventPieceLimit};
    std::vector<uint8_t> records_;       // Scratch for one packet list.
    std::vector<uint8_t> timedRecords_;  // The same, for its events due later.
};

// The links of one direction. The first kMaxLinks slots are for ports
// connected to other clients' ports, the kMaxVirtualPorts after them for the
// ports of virtual endpoints.
template <typename Link>
class LinkTable {
public:
    explicit LinkTable(const JackLibrary& jack) : links_(make(jack, std::make_index_sequence<kLinkSlots>())) {}

    Link& operator[](size_t index) { return links_[index]; }
    auto begin() { return links_.begin(); }
    auto end() { return links_.end(); }
    size_t size() const { return links_.size(); }
    size_t indexOf(const Link& link) const { return static_cast<size_t>(&link - links_.data()); }
    // The index of the first slot not in use among the links' slots (or,
    // with `virtualPort`, among the virtual endpoints'), or -1. The caller
    // holds the backend's mutex_.
    int freeSlot(bool virtualPort = false) const {
        for (size_t index = virtualPort ? kMaxLinks : 0; index < (virtualPort ? kLinkSlots : kMaxLinks); ++index)
            if (!links_[index].used()) return static_cast<int>(index);
        return -1;
    }

private:
    // Links hold a lock and atomics and cannot be moved, so the table makes
    // them in place.
    template <size_t... Index>
    static std::array<Link, kLinkSlots> make(const JackLibrary& jack, std::index_sequence<Index...>) {
        return {{(static_cast<void>(Index), Link(jack))...}};
    }

    std::array<Link, kLinkSlots> links_;
};

}  // namespace midiplatform::jack
