// This is the real-time side. Each process callback hands every link that
// has a port its cycle, which copies between the port and the rings
// (JackLink.cpp), and the callback does nothing else. The reader thread
// turns the input ring into packet lists, one per port and cycle, so that a
// busy cycle is one delivery.
#include "JackBackend.h"

#include "../Diagnostics.h"
#include "../HeldInput.h"
#include "../PacketLists.h"

#include "RingRecords.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

// The JNI library defines this (HeldInput.h). It is null where the layer runs
// without that library.
bool wakeInputThreadIfWaiting() __attribute__((weak));

namespace midiplatform::jack {

namespace {

// How long the reader sleeps when nobody posts. Everything it does is
// posted. The process callbacks post input and losses, the shutdown
// callbacks post a server that went away, and the thread that found out
// posts a server that stopped answering. So an idle reader sleeps, and the
// timeout only bounds what a lost post could cost.
constexpr std::chrono::seconds kIdleWake{10};
// While virtual ports are open and no server is joined (none ran yet, or
// the one joined went away), the reader looks for one this often, because
// nothing posts when a server starts. A join is tried at most once a second.
// Without virtual ports a program waits for a listing instead, so that a
// machine without a server sees no wakes.
constexpr std::chrono::milliseconds kAwayWake{250};

// Waits for a post, or at most `timeout`. EINTR just wakes it early.
void waitForWake(sem_t& wake, std::chrono::milliseconds timeout) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    long long nanos = deadline.tv_nsec + std::chrono::nanoseconds(timeout).count();
    deadline.tv_sec += static_cast<time_t>(nanos / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
    if (sem_clockwait(&wake, CLOCK_MONOTONIC, &deadline) == 0)
        while (sem_trywait(&wake) == 0) {
            // Posts that came meanwhile are taken too, because one drain takes
            // all that they announce.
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
        jack_port_t* port = link.livePort();
        if (port == nullptr) continue;
        listening = true;
        switch (link.readCycle(client, port, frames, inputRing_, inputEventsLost_)) {
            case InputLink::Cycle::None:
                break;
            case InputLink::Cycle::Recorded:
                recorded = true;
                break;
            case InputLink::Cycle::Lost:
                toReport = true;
                break;
        }
    }
    // A server that runs late skips a client now and then (an xrun). What
    // other clients wrote for us in that cycle is gone by the next one.
    if (listening && lastInputFrame_ != 0 && frames > 0 && cycleFrame > lastInputFrame_ + frames) {
        inputCyclesSkipped_.fetch_add((cycleFrame - lastInputFrame_) / frames - 1, std::memory_order_relaxed);
        toReport = true;
    }
    lastInputFrame_ = cycleFrame;
    cycles_.fetch_add(1, std::memory_order_release);
    // This cycle's input is handed over now rather than at a later look. It
    // goes to the program's input thread if that thread sleeps waiting for
    // input (it takes the ring itself, see HeldInput.h), and otherwise to the
    // reader. Neither a wake nor a post ever blocks.
    if (toReport || (recorded && (wakeInputThreadIfWaiting == nullptr || !wakeInputThreadIfWaiting()))) wakeReader();
}

void JackBackend::processOutput(jack_client_t* client, jack_nframes_t frames) {
    OutputCycle cycle;
    cycle.client = client;
    cycle.frames = frames;
    cycle.timing = timing_;
    cycle.eventsTooLarge = &outputEventsTooLarge_;
    cycle.timedSentEarly = &timedSentEarly_;
    jack_time_t nextMicros = 0;
    float periodMicros = 0;
    if (frames > 0 &&
        jack_.jack_get_cycle_times(client, &cycle.cycleFrame, &cycle.cycleMicros, &nextMicros, &periodMicros) == 0 &&
        nextMicros > cycle.cycleMicros)
        cycle.framesPerMicro = static_cast<double>(frames) / static_cast<double>(nextMicros - cycle.cycleMicros);
    const jack_time_t cycleMicros = cycle.cycleMicros;
    jack_time_t previousCycleMicros = previousOutCycleMicros_;
    // The first cycle, or one after a gap, has no previous one to map onto.
    if (previousCycleMicros == 0 || previousCycleMicros >= cycleMicros ||
        cycleMicros - previousCycleMicros > 4 * (nextMicros - cycleMicros))
        previousCycleMicros = cycleMicros > nextMicros - cycleMicros ? cycleMicros - (nextMicros - cycleMicros) : 0;
    cycle.previousCycleMicros = previousCycleMicros;
    bool toReport = false;
    for (auto& link : outputLinks_) {
        jack_port_t* port = link.livePort();
        if (port != nullptr) toReport |= link.writeCycle(port, cycle);
    }
    // The reader sleeps until it is posted, and it reports what the links counted.
    if (toReport) wakeReader();
    previousOutCycleMicros_ = cycleMicros;
    outCycles_.fetch_add(1, std::memory_order_release);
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
        // There was no memory for this cycle's list. The record stays in the
        // ring, and the reader tries again (and so does the input thread, at
        // its next wait).
        wakeReader();
    }
}

void JackBackend::drainInputLocked() {
    for (;;) {
        size_t available = jack_.jack_ringbuffer_read_space(inputRing_);
        InputCycleHeader header;
        if (available < sizeof header) return;
        jack_.jack_ringbuffer_peek(inputRing_, reinterpret_cast<char*>(&header), sizeof header);
        if (available < sizeof header + header.bodyBytes) return;  // records are committed whole, so not reached
        // We make room first. Without it the record stays in the ring for the
        // next wake.
        readerRecord_.resize(header.bodyBytes);
        jack_.jack_ringbuffer_read_advance(inputRing_, sizeof header);
        jack_.jack_ringbuffer_read(inputRing_, reinterpret_cast<char*>(readerRecord_.data()), header.bodyBytes);
        if (header.flags & kInputLostBefore) layer_->inputLost(header.source);

        // Each event takes one packet. An event too long for one packet (JACK's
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
            // The record has left the ring, so its input is lost and marked so.
            // The reader reports it, whichever thread drained.
            inputEventsWithoutMemory_.fetch_add(header.events, std::memory_order_relaxed);
            layer_->inputLost(header.source);
            wakeReader();
            continue;
        }
        if (writer.packets() == 0) continue;
        try {
            layer_->received(header.source, writer.finish());
        } catch (const std::bad_alloc&) {
            // The layer had no room to fan it out. The list is lost for every
            // port on the source, and the loss is marked.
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
