// This is what a link does itself. An output link fills its rings for a
// sender and tells a drainer what they hold. On JACK's process thread each
// link moves one cycle between its port and the rings.
#include "JackLink.h"

#include "../Diagnostics.h"
#include "../FaultInjection.h"

#include "RingRecords.h"

#include <mach/mach_time.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace midiplatform::jack {

namespace {

// A sender whose ring stays full this long gives up and says so.
constexpr std::chrono::seconds kSendStall{2};
// This is what PipeWire takes in one cycle and port. Its libjack turns a
// port's JACK MIDI buffer into a sequence of its own, in 32 KiB. The sequence
// has a 16-byte header, and then each event takes 16 bytes plus its bytes
// rounded up to 8. A cycle whose sequence does not fit is dropped whole,
// without a word. We measured this with PipeWire 0.3.65, where 1,360
// three-byte events in a cycle arrive and 1,400 do not. The backend stays
// 1 KiB inside that.
constexpr size_t kPipeWireCycleBytes = 32 * 1024 - 16 - 1024;
size_t pipeWireCost(size_t eventBytes) { return 16 + ((eventBytes + 7) & ~size_t{7}); }

// The MIDI bytes of `size` bytes of whole output records, without their headers.
size_t recordedBytes(const uint8_t* records, size_t size) {
    size_t bytes = 0;
    for (size_t at = 0; at + sizeof(OutputEventHeader) <= size;) {
        OutputEventHeader header;
        std::memcpy(&header, records + at, sizeof header);
        bytes += header.size;
        at += sizeof header + header.size;
    }
    return bytes;
}

// The head of one of a link's rings, as a candidate for the cycle.
struct Candidate {
    bool present = false;
    OutputEventHeader header{};
    jack_nframes_t offset = 0;  // where it would go in this cycle
    bool early = false;         // due in a later cycle, sent now for a drain
};

bool peekHeader(const JackLibrary& jack, jack_ringbuffer_t* ring, OutputEventHeader& header) {
    if (ring == nullptr) return false;
    size_t available = jack.jack_ringbuffer_read_space(ring);
    if (available < sizeof header) return false;
    jack.jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&header), sizeof header);
    return available >= sizeof header + header.size;  // records are committed whole
}

}  // namespace

// ---- input ----

void InputLink::open(jack_port_t* port, MIDIEndpointRef source) {
    used_ = true;
    source_ = source;
    port_.store(port);
}

void InputLink::release() {
    source_ = 0;
    used_ = false;
}

InputLink::Cycle InputLink::readCycle(jack_client_t* client, jack_port_t* port, jack_nframes_t frames,
                                      jack_ringbuffer_t* ring, std::atomic<uint64_t>& eventsLost) {
    void* buffer = jack_.jack_port_get_buffer(port, frames);
    if (buffer == nullptr) return Cycle::None;
    uint32_t count = jack_.jack_midi_get_event_count(buffer);
    if (count == 0) return Cycle::None;
    MIDIEndpointRef source = source_.load(std::memory_order_relaxed);
    InputCycleHeader header{source, 0, 0, lostFor_ == source ? kInputLostBefore : 0};
    jack_midi_event_t event;
    for (uint32_t i = 0; i < count; ++i) {
        if (jack_.jack_midi_event_get(&event, buffer, i) != 0) continue;
        header.events += 1;
        header.bodyBytes += static_cast<uint32_t>(sizeof(InputEventHeader) + event.size);
    }
    RingWriter writer(jack_, ring);
    if (writer.space() < sizeof header + header.bodyBytes || injectedFailure(FaultSite::Ring)) {
        eventsLost.fetch_add(header.events, std::memory_order_relaxed);
        // The port's next record tells the layer about the loss, so that what
        // is connected to the source sees where the gap lies.
        lostFor_ = source;
        return Cycle::Lost;  // the reader reports it
    }
    lostFor_ = 0;
    writer.put(&header, sizeof header);
    // Each event gets the time of its frame, which is the cycle's first frame
    // plus its offset, on JACK's clock.
    jack_nframes_t cycleFrame = jack_.jack_last_frame_time(client);
    for (uint32_t i = 0; i < count; ++i) {
        if (jack_.jack_midi_event_get(&event, buffer, i) != 0) continue;
        jack_time_t micros = jack_.jack_frames_to_time(client, cycleFrame + event.time);
        InputEventHeader eventHeader{micros * 1000, static_cast<uint32_t>(event.size)};
        writer.put(&eventHeader, sizeof eventHeader);
        writer.put(event.buffer, event.size);
    }
    writer.commit();
    return Cycle::Recorded;
}

// ---- output: the backend's ----

bool OutputLink::makeRings() {
    if (ring_ == nullptr) ring_ = jack_.jack_ringbuffer_create(kOutputRingBytes);
    if (timedRing_ == nullptr) timedRing_ = jack_.jack_ringbuffer_create(kOutputRingBytes);
    return ring_ != nullptr && timedRing_ != nullptr;
}

void OutputLink::assign(uintptr_t destination, const std::string& portName) {
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    destination_ = destination;
    portName_ = portName;
    splitter_.reset();
}

void OutputLink::unassign() {
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    destination_ = 0;
}

void OutputLink::beginOpening() {
    used_ = true;
    opening_ = true;
    ++openings_;
}

void OutputLink::setReady() {
    opening_ = false;
    ready_.store(true);
}

void OutputLink::publish(jack_port_t* port) {
    used_ = true;
    port_.store(port);
    ready_.store(true);
}

jack_port_t* OutputLink::withdrawPort() {
    ready_ = false;
    opening_ = false;
    ++openings_;
    return port_.exchange(nullptr);
}

void OutputLink::release() {
    {
        // A sender still filling the ring sees the port gone and stops.
        std::lock_guard<std::mutex> sendLock(sendMutex_);
        destination_ = 0;
        splitter_.reset();
        resetRingsLocked();
    }
    flushTimed_.store(false);
    used_ = false;
}

void OutputLink::forget() {
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    destination_ = 0;
    splitter_.reset();
    resetRingsLocked();
    used_ = false;
    opening_ = false;
    ++openings_;
}

void OutputLink::resetRings() {
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    resetRingsLocked();
}

void OutputLink::resetRingsLocked() {
    if (ring_ != nullptr) jack_.jack_ringbuffer_reset(ring_);
    if (timedRing_ != nullptr) jack_.jack_ringbuffer_reset(timedRing_);
}

// ---- output: any thread ----

bool OutputLink::holdsAny() const {
    return (ring_ != nullptr && jack_.jack_ringbuffer_read_space(ring_) > 0) ||
           (timedRing_ != nullptr && jack_.jack_ringbuffer_read_space(timedRing_) > 0);
}

size_t OutputLink::queuedBytes() {
    // Senders hold sendMutex_ while they write, so what is there stays put.
    // The process thread may take some of it meanwhile, and that part has
    // then been sent.
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    size_t bytes = 0;
    for (jack_ringbuffer_t* ring : {ring_, timedRing_}) {
        if (ring == nullptr) continue;
        std::vector<char> queued(jack_.jack_ringbuffer_read_space(ring));
        queued.resize(jack_.jack_ringbuffer_peek(ring, queued.data(), queued.size()));
        bytes += recordedBytes(reinterpret_cast<const uint8_t*>(queued.data()), queued.size());
    }
    return bytes;
}

// ---- output: senders ----

bool OutputLink::send(uintptr_t destination, const MIDIPacketList* list, SendWatch& watch) {
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    if (destination_ != destination) return false;  // closed or closing meanwhile
    auto& records = records_;
    records.clear();
    timedRecords_.clear();
    uint64_t sentMicros = jack_.jack_get_time();
    MIDITimeStamp now = mach_absolute_time();
    int64_t offset = watch.jackToHostNanos();
    std::vector<uint8_t>* into = &records;
    uint64_t stamp = sentMicros;
    auto addEvent = [&into, &stamp](const uint8_t* bytes, size_t size) {
        OutputEventHeader header{static_cast<uint32_t>(size), stamp};
        const uint8_t* headerBytes = reinterpret_cast<const uint8_t*>(&header);
        into->insert(into->end(), headerBytes, headerBytes + sizeof header);
        into->insert(into->end(), bytes, bytes + size);
    };
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) {
        MIDITimeStamp time;
        std::memcpy(&time, &packet->timeStamp, sizeof time);
        // A packet for later goes to the timed ring, due at its time on
        // JACK's clock. A SysEx that the splitter holds open goes on in the
        // ring where it began.
        bool later = time > now && !splitter_.inMessage();
        if (later || !splitter_.inMessage()) {
            into = later ? &timedRecords_ : &records;
            stamp = later ? static_cast<uint64_t>((static_cast<int64_t>(time) - offset) / 1000) : sentMicros;
        }
        splitter_.feed(packet->data, packet->length, addEvent);
        packet = MIDIPacketNext(packet);
    }
    splitter_.flush(addEvent);
    if (!records.empty()) writeRecords(ring_, records, watch);
    if (!timedRecords_.empty()) writeRecords(timedRing_, timedRecords_, watch);
    return true;
}

void OutputLink::writeRecords(jack_ringbuffer_t* ring, std::vector<uint8_t>& records, SendWatch& watch) {
    // We write whole records only, and as many at once as fit, so that a
    // list that fits the ring reaches the process thread in one piece and
    // goes out in one cycle when the port buffer has room.
    const uint8_t* data = records.data();
    size_t left = records.size();
    Clock::time_point lastProgress = Clock::now();
    uint64_t cyclesAtProgress = watch.outputCycles();
    bool stalled = false;
    while (left > 0) {
        RingWriter writer(jack_, ring);
        size_t space = writer.space();
        size_t take = 0;
        while (take < left) {
            OutputEventHeader header;
            std::memcpy(&header, data + take, sizeof header);
            size_t record = sizeof header + header.size;
            if (take + record > space) break;
            take += record;
        }
        if (take > 0) {
            writer.put(data, take);
            writer.commit();
            data += take;
            left -= take;
            lastProgress = Clock::now();
            cyclesAtProgress = watch.outputCycles();
            continue;
        }
        // The ring is full. The process thread drains it from cycle to cycle
        // once the link is connected.
        if ((port_.load() == nullptr && !opening_.load()) || watch.serverGone()) break;
        if (Clock::now() - lastProgress > kSendStall) {
            stalled = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(watch.periodMicros() / 2));
    }
    // This counts MIDI bytes, without the records' headers.
    size_t unsent = recordedBytes(data, left);
    if (left > 0)
        report(Severity::Warning, kBackendName, "%zu bytes for %s not sent: %s", unsent, portName_.c_str(),
               stalled                   ? "the JACK server takes nothing"
               : watch.serverGone()      ? "the JACK server went away"
               : port_.load() == nullptr ? "the port went away"
                                         : "the JACK server takes nothing");
    // No cycle ran in all that time, so the server has stopped.
    if (stalled && watch.outputCycles() == cyclesAtProgress) watch.ranNoCycles();
}

// ---- output: JACK's process thread ----

bool OutputLink::writeCycle(jack_port_t* port, const OutputCycle& cycle) {
    const JackLibrary& jack = jack_;
    const jack_nframes_t frames = cycle.frames;
    void* buffer = jack.jack_port_get_buffer(port, frames);
    if (buffer == nullptr) return false;
    jack.jack_midi_clear_buffer(buffer);
    if (!ready_.load(std::memory_order_acquire) || frames == 0) return false;
    const size_t emptyCapacity = jack.jack_midi_max_event_size(buffer);
    // Under PipeWire a cycle that carries more than its own buffers hold
    // loses all of it silently, so we stay well inside.
    size_t budget = jack.pipewire ? kPipeWireCycleBytes : SIZE_MAX;
    bool flush = flushTimed_.load(std::memory_order_acquire);
    // Every event of the cycle goes one frame after the one before it while
    // the cycle has frames left, so that a reader that takes the events of
    // one frame in any order still sees them in ours.
    bool placedAny = false;
    bool sentEarly = false;
    bool tooLarge = false;
    jack_nframes_t lastOffset = 0;
    for (;;) {
        jack_nframes_t next = placedAny ? lastOffset + 1 : 0;
        Candidate now;
        if (peekHeader(jack, ring_, now.header)) {
            now.present = true;
            now.offset = next;
            if (cycle.timing == OutputTiming::Cycle) {
                // An event sent during this cycle belongs to the next one.
                if (now.header.sentMicros >= cycle.cycleMicros) {
                    now.present = false;
                } else if (now.header.sentMicros > cycle.previousCycleMicros) {
                    // It goes at its offset within the cycle in which it was
                    // sent. Once that cycle is past (a backlog), it goes as
                    // soon as it can.
                    jack_nframes_t at = static_cast<jack_nframes_t>(
                        (now.header.sentMicros - cycle.previousCycleMicros) * cycle.framesPerMicro);
                    if (at > next) now.offset = at;
                }
            }
        }
        Candidate timed;
        if (peekHeader(jack, timedRing_, timed.header)) {
            // A timed event goes when it is due in this cycle, or before it
            // (late, so at once), or when the link drains for good.
            jack_nframes_t due = jack.jack_time_to_frames(cycle.client, timed.header.sentMicros);
            int32_t from = static_cast<int32_t>(due - cycle.cycleFrame);
            if (from < static_cast<int32_t>(frames) || flush) {
                timed.present = true;
                timed.offset = from > static_cast<int32_t>(next) && from < static_cast<int32_t>(frames)
                                   ? static_cast<jack_nframes_t>(from)
                                   : next;
                timed.early = from >= static_cast<int32_t>(frames);
            }
        }
        if (!now.present && !timed.present) break;
        bool takeTimed = timed.present && (!now.present || timed.offset <= now.offset);
        Candidate& chosen = takeTimed ? timed : now;
        jack_ringbuffer_t* ring = takeTimed ? timedRing_ : ring_;
        const OutputEventHeader& header = chosen.header;
        if (header.size > emptyCapacity) {
            // No cycle could ever carry it, so we count it and go on.
            jack.jack_ringbuffer_read_advance(ring, sizeof header + header.size);
            cycle.eventsTooLarge->fetch_add(1, std::memory_order_relaxed);
            tooLarge = true;  // The reader reports it.
            continue;
        }
        jack_nframes_t offset = chosen.offset < frames ? chosen.offset : frames - 1;
        if (header.size > jack.jack_midi_max_event_size(buffer)) break;  // the next cycle takes it
        size_t cost = pipeWireCost(header.size);
        if (cost > budget && budget != kPipeWireCycleBytes) break;  // a piece alone may use it all
        budget = cost > budget ? 0 : budget - cost;
        jack_midi_data_t* at = jack.jack_midi_event_reserve(buffer, offset, header.size);
        if (at == nullptr) break;
        placedAny = true;
        lastOffset = offset;
        sentEarly |= chosen.early;
        if (chosen.early) cycle.timedSentEarly->fetch_add(1, std::memory_order_relaxed);
        jack.jack_ringbuffer_read_advance(ring, sizeof header);
        jack.jack_ringbuffer_read(ring, reinterpret_cast<char*>(at), header.size);
    }
    // The reader sleeps until it is posted, and it reports these.
    return tooLarge || sentEarly;
}

}  // namespace midiplatform::jack
