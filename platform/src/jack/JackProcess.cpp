// The real-time side: process() copies between the ports and the rings and
// does nothing else. The reader thread turns the input ring into packet
// lists, one per port and cycle, so that a busy cycle is one delivery.
#include "JackBackend.h"

#include "../Diagnostics.h"
#include "../FaultInjection.h"
#include "../HeldInput.h"
#include "../PacketLists.h"

#include "RingRecords.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

// The JNI library's (HeldInput.h); null where the layer runs without it.
bool wakeInputThreadIfWaiting() __attribute__((weak));

namespace midiplatform::jack {

namespace {

// How long the reader sleeps when nobody posts. Everything it does is
// posted: input and losses by the process callbacks, a server that went
// away by the shutdown callbacks, one that stopped answering by the thread
// that found out. So an idle reader sleeps; the timeout only bounds what a
// lost post could cost.
constexpr std::chrono::seconds kIdleWake{10};
// While virtual ports are open and no server is joined (none ran yet, or
// the one joined went away), the reader looks for one this often (a join is
// tried at most once a second): nothing posts when a server starts. Without
// virtual ports a program waits for a listing instead, so that a machine
// without a server sees no wakes.
constexpr std::chrono::milliseconds kAwayWake{250};
// What PipeWire takes in one cycle and port. Its libjack turns a port's
// JACK MIDI buffer into a sequence of its own, in 32 KiB: a 16-byte header,
// then per event 16 bytes and the bytes rounded up to 8. A cycle whose
// sequence does not fit is dropped whole, without a word (measured with
// PipeWire 0.3.65: 1,360 three-byte events in a cycle arrive, 1,400 do not).
// The backend stays 1 KiB inside that.
constexpr size_t kPipeWireCycleBytes = 32 * 1024 - 16 - 1024;
size_t pipeWireCost(size_t eventBytes) { return 16 + ((eventBytes + 7) & ~size_t{7}); }

// Waits for a post, or at most `timeout`: EINTR just wakes it early.
void waitForWake(sem_t& wake, std::chrono::milliseconds timeout) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    long long nanos = deadline.tv_nsec + std::chrono::nanoseconds(timeout).count();
    deadline.tv_sec += static_cast<time_t>(nanos / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
    if (sem_clockwait(&wake, CLOCK_MONOTONIC, &deadline) == 0)
        while (sem_trywait(&wake) == 0) {
            // Posts that came meanwhile: one drain takes all they announce.
        }
}

}  // namespace

int JackBackend::processInputCallback(jack_nframes_t frames, void* context) {
    auto* client = static_cast<ClientContext*>(context);
    if (client->current.load(std::memory_order_acquire)) client->backend->processInput(client->client, frames);
    return 0;
}

int JackBackend::processOutputCallback(jack_nframes_t frames, void* context) {
    auto* client = static_cast<ClientContext*>(context);
    if (client->current.load(std::memory_order_acquire)) client->backend->processOutput(client->client, frames);
    return 0;
}

void JackBackend::processInput(jack_client_t* client, jack_nframes_t frames) {
    bool recorded = false;  // input went into the ring
    bool toReport = false;  // something for the reader to say
    jack_nframes_t cycleFrame = 0;
    jack_time_t cycleMicros = 0;
    jack_time_t nextMicros = 0;
    float periodMicros = 0;
    if (frames > 0) jack_.jack_get_cycle_times(client, &cycleFrame, &cycleMicros, &nextMicros, &periodMicros);
    bool listening = false;
    for (auto& link : inputLinks_) {
        jack_port_t* port = link.port.load(std::memory_order_acquire);
        if (port == nullptr) continue;
        listening = true;
        switch (readInputCycle(client, link, port, frames)) {
            case CycleInput::None:
                break;
            case CycleInput::Recorded:
                recorded = true;
                break;
            case CycleInput::Lost:
                toReport = true;
                break;
        }
    }
    // A server that runs late skips a client now and then (an xrun): what
    // other clients wrote for us in that cycle is gone by the next one.
    if (listening && lastInputFrame_ != 0 && frames > 0 && cycleFrame > lastInputFrame_ + frames) {
        inputCyclesSkipped_.fetch_add((cycleFrame - lastInputFrame_) / frames - 1, std::memory_order_relaxed);
        toReport = true;
    }
    lastInputFrame_ = cycleFrame;
    cycles_.fetch_add(1, std::memory_order_release);
    // Hands this cycle's input over now rather than at a later look: to the
    // program's input thread if it sleeps waiting for input (it takes the
    // ring itself, see HeldInput.h), else to the reader. Neither a wake nor a
    // post ever blocks.
    if (toReport || (recorded && (wakeInputThreadIfWaiting == nullptr || !wakeInputThreadIfWaiting()))) wakeReader();
}

void JackBackend::processOutput(jack_client_t* client, jack_nframes_t frames) {
    jack_nframes_t cycleFrame = 0;
    jack_time_t cycleMicros = 0;
    jack_time_t nextMicros = 0;
    float periodMicros = 0;
    double framesPerMicro = 0;
    if (frames > 0 && jack_.jack_get_cycle_times(client, &cycleFrame, &cycleMicros, &nextMicros, &periodMicros) == 0 &&
        nextMicros > cycleMicros)
        framesPerMicro = static_cast<double>(frames) / static_cast<double>(nextMicros - cycleMicros);
    jack_time_t previousCycleMicros = previousOutCycleMicros_;
    // The first cycle, or one after a gap, has no previous one to map onto.
    if (previousCycleMicros == 0 || previousCycleMicros >= cycleMicros ||
        cycleMicros - previousCycleMicros > 4 * (nextMicros - cycleMicros))
        previousCycleMicros = cycleMicros > nextMicros - cycleMicros ? cycleMicros - (nextMicros - cycleMicros) : 0;
    for (auto& link : outputLinks_) {
        jack_port_t* port = link.port.load(std::memory_order_acquire);
        if (port != nullptr)
            writeOutputCycle(client, link, port, frames, cycleFrame, cycleMicros, previousCycleMicros, framesPerMicro);
    }
    previousOutCycleMicros_ = cycleMicros;
    outCycles_.fetch_add(1, std::memory_order_release);
}

JackBackend::CycleInput JackBackend::readInputCycle(jack_client_t* client, InputLink& link, jack_port_t* port,
                                                    jack_nframes_t frames) {
    void* buffer = jack_.jack_port_get_buffer(port, frames);
    if (buffer == nullptr) return CycleInput::None;
    uint32_t count = jack_.jack_midi_get_event_count(buffer);
    if (count == 0) return CycleInput::None;
    MIDIEndpointRef source = link.source.load(std::memory_order_relaxed);
    InputCycleHeader header{source, 0, 0, link.lostFor == source ? kInputLostBefore : 0};
    jack_midi_event_t event;
    for (uint32_t i = 0; i < count; ++i) {
        if (jack_.jack_midi_event_get(&event, buffer, i) != 0) continue;
        header.events += 1;
        header.bodyBytes += static_cast<uint32_t>(sizeof(InputEventHeader) + event.size);
    }
    RingWriter writer(jack_, inputRing_);
    if (writer.space() < sizeof header + header.bodyBytes || injectedFailure(FaultSite::Ring)) {
        inputEventsLost_.fetch_add(header.events, std::memory_order_relaxed);
        // The port's next record tells the layer, so that what is connected
        // to the source sees where the gap lies.
        link.lostFor = source;
        return CycleInput::Lost;  // the reader reports it
    }
    link.lostFor = 0;
    writer.put(&header, sizeof header);
    // Each event at the time of its frame: the cycle's first frame plus its
    // offset, on JACK's clock.
    jack_nframes_t cycleFrame = jack_.jack_last_frame_time(client);
    for (uint32_t i = 0; i < count; ++i) {
        if (jack_.jack_midi_event_get(&event, buffer, i) != 0) continue;
        jack_time_t micros = jack_.jack_frames_to_time(client, cycleFrame + event.time);
        InputEventHeader eventHeader{micros * 1000, static_cast<uint32_t>(event.size)};
        writer.put(&eventHeader, sizeof eventHeader);
        writer.put(event.buffer, event.size);
    }
    writer.commit();
    return CycleInput::Recorded;
}

namespace {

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

void JackBackend::writeOutputCycle(jack_client_t* client, OutputLink& link, jack_port_t* port, jack_nframes_t frames,
                                   jack_nframes_t cycleFrame, jack_time_t cycleMicros, jack_time_t previousCycleMicros,
                                   double framesPerMicro) {
    void* buffer = jack_.jack_port_get_buffer(port, frames);
    if (buffer == nullptr) return;
    jack_.jack_midi_clear_buffer(buffer);
    if (!link.ready.load(std::memory_order_acquire) || frames == 0) return;
    const size_t emptyCapacity = jack_.jack_midi_max_event_size(buffer);
    // Under PipeWire a cycle that carries more than its own buffers hold
    // loses all of it, silently: stay well inside.
    size_t budget = jack_.pipewire ? kPipeWireCycleBytes : SIZE_MAX;
    bool flush = link.flushTimed.load(std::memory_order_acquire);
    // Every event of the cycle goes one frame after the one before it while
    // the cycle has frames left, so that a reader that takes the events of
    // one frame in any order still sees them in ours.
    bool placedAny = false;
    bool sentEarly = false;
    jack_nframes_t lastOffset = 0;
    for (;;) {
        jack_nframes_t next = placedAny ? lastOffset + 1 : 0;
        Candidate now;
        if (peekHeader(jack_, link.ring, now.header)) {
            now.present = true;
            now.offset = next;
            if (timing_ == Timing::Cycle) {
                // Sent during this cycle: it belongs to the next one.
                if (now.header.sentMicros >= cycleMicros) {
                    now.present = false;
                } else if (now.header.sentMicros > previousCycleMicros) {
                    // At its offset within the cycle in which it was sent;
                    // later than that cycle (a backlog) it goes as soon as it can.
                    jack_nframes_t at =
                        static_cast<jack_nframes_t>((now.header.sentMicros - previousCycleMicros) * framesPerMicro);
                    if (at > next) now.offset = at;
                }
            }
        }
        Candidate timed;
        if (peekHeader(jack_, link.timedRing, timed.header)) {
            // Due in this cycle (or before it: late, so at once), or when the
            // link drains for good.
            jack_nframes_t due = jack_.jack_time_to_frames(client, timed.header.sentMicros);
            int32_t from = static_cast<int32_t>(due - cycleFrame);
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
        jack_ringbuffer_t* ring = takeTimed ? link.timedRing : link.ring;
        const OutputEventHeader& header = chosen.header;
        if (header.size > emptyCapacity) {
            // No cycle could ever carry it: count it and go on.
            jack_.jack_ringbuffer_read_advance(ring, sizeof header + header.size);
            outputEventsTooLarge_.fetch_add(1, std::memory_order_relaxed);
            wakeReader();  // which reports it
            continue;
        }
        jack_nframes_t offset = chosen.offset < frames ? chosen.offset : frames - 1;
        if (header.size > jack_.jack_midi_max_event_size(buffer)) break;  // the next cycle takes it
        size_t cost = pipeWireCost(header.size);
        if (cost > budget && budget != kPipeWireCycleBytes) break;  // a piece alone may use it all
        budget = cost > budget ? 0 : budget - cost;
        jack_midi_data_t* at = jack_.jack_midi_event_reserve(buffer, offset, header.size);
        if (at == nullptr) break;
        placedAny = true;
        lastOffset = offset;
        sentEarly |= chosen.early;
        if (chosen.early) timedSentEarly_.fetch_add(1, std::memory_order_relaxed);
        jack_.jack_ringbuffer_read_advance(ring, sizeof header);
        jack_.jack_ringbuffer_read(ring, reinterpret_cast<char*>(at), header.size);
    }
    // The reader sleeps until it is posted, and it reports these.
    if (sentEarly) wakeReader();
}

// ---- the reader thread ----

void JackBackend::wakeReader() { sem_post(&readerWake_); }

void JackBackend::readerLoop() {
    pthread_setname_np(pthread_self(), "tessmidi jack");
    for (;;) {
        bool lookingForServer = !joined_.load() && virtualPortCount_.load() > 0;
        waitForWake(readerWake_, lookingForServer ? kAwayWake : std::chrono::milliseconds(kIdleWake));
        deliverHeldInput();
        reportLosses();
        if (serverGone_.load() && joined_.load()) {
            std::lock_guard<std::timed_mutex> lock(mutex_);
            leaveLocked();
        } else if (!joined_.load() && virtualPortCount_.load() > 0) {
            rejoinForVirtualPorts();
        }
    }
}

void JackBackend::deliverHeldInput() {
    // One thread at a time takes records out of the ring and hands them on,
    // so that they reach the layer in the order of the cycles.
    std::lock_guard<std::mutex> lock(drainMutex_);
    try {
        drainInputLocked();
    } catch (const std::bad_alloc&) {
        // No memory for this cycle's list: the record stays in the ring, and
        // the reader tries again (the input thread too, at its next wait).
        wakeReader();
    }
}

void JackBackend::drainInputLocked() {
    for (;;) {
        size_t available = jack_.jack_ringbuffer_read_space(inputRing_);
        InputCycleHeader header;
        if (available < sizeof header) return;
        jack_.jack_ringbuffer_peek(inputRing_, reinterpret_cast<char*>(&header), sizeof header);
        if (available < sizeof header + header.bodyBytes) return;  // committed whole; not reached
        // Room first: without it the record stays in the ring for the next wake.
        readerRecord_.resize(header.bodyBytes);
        jack_.jack_ringbuffer_read_advance(inputRing_, sizeof header);
        jack_.jack_ringbuffer_read(inputRing_, reinterpret_cast<char*>(readerRecord_.data()), header.bodyBytes);
        if (header.flags & kInputLostBefore) layer_->inputLost(header.source);

        // One packet per event; an event too long for one packet (JACK's
        // buffers make that unlikely) takes several, in order.
        PacketListWriter writer(readerList_);
        const uint8_t* at = readerRecord_.data();
        // From JACK's clock to the host's.
        int64_t offset = jackToHostNanos_.load(std::memory_order_relaxed);
        try {
            for (uint32_t i = 0; i < header.events; ++i) {
                InputEventHeader event;
                std::memcpy(&event, at, sizeof event);
                at += sizeof event;
                writer.add(static_cast<MIDITimeStamp>(static_cast<int64_t>(event.timeNanos) + offset), at, event.size);
                at += event.size;
            }
        } catch (const std::bad_alloc&) {
            // The record has left the ring: its input is lost, and marked so;
            // the reader reports it, whichever thread drained.
            inputEventsWithoutMemory_.fetch_add(header.events, std::memory_order_relaxed);
            layer_->inputLost(header.source);
            wakeReader();
            continue;
        }
        if (writer.packets() == 0) continue;
        try {
            layer_->received(header.source, writer.finish());
        } catch (const std::bad_alloc&) {
            // The layer had no room to fan it out: lost for every port on the source, and marked.
            inputEventsWithoutMemory_.fetch_add(header.events, std::memory_order_relaxed);
            layer_->inputLost(header.source);
            wakeReader();
        }
    }
}

void JackBackend::reportLosses() {
    if (uint64_t lost = inputEventsLost_.exchange(0))
        report(Severity::Warning, name(), "%llu incoming MIDI events lost: the input ring was full",
               static_cast<unsigned long long>(lost));
    if (uint64_t lost = inputEventsWithoutMemory_.exchange(0))
        report(Severity::Warning, name(), "%llu incoming MIDI events lost: no memory to deliver them",
               static_cast<unsigned long long>(lost));
    if (uint64_t skipped = inputCyclesSkipped_.exchange(0))
        report(Severity::Warning, name(),
               "the JACK server skipped %llu process cycles of our input (xruns): MIDI sent to us in them is lost",
               static_cast<unsigned long long>(skipped));
    if (uint64_t early = timedSentEarly_.exchange(0))
        report(Severity::Info, name(),
               "%llu MIDI events sent for a later time went out at once: their JACK port closed first",
               static_cast<unsigned long long>(early));
    if (uint64_t tooLarge = outputEventsTooLarge_.exchange(0))
        report(Severity::Warning, name(), "%llu MIDI events not sent: larger than a JACK port buffer holds",
               static_cast<unsigned long long>(tooLarge));
}

}  // namespace midiplatform::jack
