// The real-time side: process() copies between the ports and the rings and
// does nothing else. The reader thread turns the input ring into packet
// lists, one per port and cycle, so that a busy cycle is one delivery.
#include "JackBackend.h"

#include "../Diagnostics.h"

#include "RingRecords.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace midiplatform::jack {

namespace {

// How long the reader sleeps when nobody posts: it still wakes to close a
// client whose server went away and to report losses.
constexpr std::chrono::milliseconds kIdleWake{100};

void appendPacket(std::vector<Byte>& list, uint64_t timeNanos, const uint8_t* data, uint16_t length) {
    Byte header[kMIDIPacketHeaderSize];
    std::memcpy(header, &timeNanos, sizeof timeNanos);
    std::memcpy(header + sizeof timeNanos, &length, sizeof length);
    list.insert(list.end(), header, header + sizeof header);
    list.insert(list.end(), data, data + length);
}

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

int JackBackend::processCallback(jack_nframes_t frames, void* self) {
    static_cast<JackBackend*>(self)->process(frames);
    return 0;
}

void JackBackend::process(jack_nframes_t frames) {
    bool inputArrived = false;
    jack_nframes_t cycleFrame = 0;
    jack_time_t cycleMicros = 0;
    jack_time_t nextMicros = 0;
    float periodMicros = 0;
    uint64_t cycleNanos = 0;
    double nanosPerFrame = 0;
    if (frames > 0 && jack_.jack_get_cycle_times(client_, &cycleFrame, &cycleMicros, &nextMicros, &periodMicros) == 0) {
        cycleNanos = cycleMicros * 1000;
        nanosPerFrame = nextMicros > cycleMicros ? (nextMicros - cycleMicros) * 1000.0 / frames : 0;
    }
    for (auto& link : inputLinks_) {
        jack_port_t* port = link.port.load(std::memory_order_acquire);
        if (port != nullptr)
            inputArrived |= readInputCycle(port, link.source.load(std::memory_order_relaxed), frames, cycleNanos,
                                           nanosPerFrame);
    }
    for (auto& link : outputLinks_) {
        jack_port_t* port = link.port.load(std::memory_order_acquire);
        if (port != nullptr) writeOutputCycle(link, port, frames);
    }
    cycles_.fetch_add(1, std::memory_order_release);
    // Hands this cycle's input to the reader now rather than at its next
    // look; a post never blocks.
    if (inputArrived) wakeReader();
}

bool JackBackend::readInputCycle(jack_port_t* port, MIDIEndpointRef source, jack_nframes_t frames,
                                 uint64_t cycleNanos, double nanosPerFrame) {
    void* buffer = jack_.jack_port_get_buffer(port, frames);
    if (buffer == nullptr) return false;
    uint32_t count = jack_.jack_midi_get_event_count(buffer);
    if (count == 0) return false;
    InputCycleHeader header{source, 0, 0};
    jack_midi_event_t event;
    for (uint32_t i = 0; i < count; ++i) {
        if (jack_.jack_midi_event_get(&event, buffer, i) != 0) continue;
        header.events += 1;
        header.bodyBytes += static_cast<uint32_t>(sizeof(InputEventHeader) + event.size);
    }
    RingWriter writer(jack_, inputRing_);
    if (writer.space() < sizeof header + header.bodyBytes) {
        inputEventsLost_.fetch_add(header.events, std::memory_order_relaxed);
        return true;  // the reader reports the loss
    }
    writer.put(&header, sizeof header);
    for (uint32_t i = 0; i < count; ++i) {
        if (jack_.jack_midi_event_get(&event, buffer, i) != 0) continue;
        InputEventHeader eventHeader{cycleNanos + static_cast<uint64_t>(event.time * nanosPerFrame),
                                     static_cast<uint32_t>(event.size)};
        writer.put(&eventHeader, sizeof eventHeader);
        writer.put(event.buffer, event.size);
    }
    writer.commit();
    return true;
}

void JackBackend::writeOutputCycle(OutputLink& link, jack_port_t* port, jack_nframes_t frames) {
    void* buffer = jack_.jack_port_get_buffer(port, frames);
    if (buffer == nullptr) return;
    jack_.jack_midi_clear_buffer(buffer);
    if (!link.ready.load(std::memory_order_acquire)) return;
    const size_t emptyCapacity = jack_.jack_midi_max_event_size(buffer);
    jack_ringbuffer_t* ring = link.ring;
    for (;;) {
        size_t available = jack_.jack_ringbuffer_read_space(ring);
        OutputEventSize size;
        if (available < sizeof size) break;
        jack_.jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&size), sizeof size);
        if (available < sizeof size + size) break;  // records are committed whole; not reached
        if (size > emptyCapacity) {
            // No cycle could ever carry it: count it and go on.
            jack_.jack_ringbuffer_read_advance(ring, sizeof size + size);
            outputEventsTooLarge_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (size > jack_.jack_midi_max_event_size(buffer)) break;  // the next cycle takes it
        jack_midi_data_t* at = jack_.jack_midi_event_reserve(buffer, 0, size);
        if (at == nullptr) break;
        jack_.jack_ringbuffer_read_advance(ring, sizeof size);
        jack_.jack_ringbuffer_read(ring, reinterpret_cast<char*>(at), size);
    }
}

// ---- the reader thread ----

void JackBackend::wakeReader() { sem_post(&readerWake_); }

void JackBackend::readerLoop() {
    for (;;) {
        waitForWake(readerWake_, joined_.load() ? kIdleWake : kIdleWake * 10);
        try {
            drainInput();
        } catch (const std::bad_alloc&) {
            // No memory for this cycle's list: the next wake tries again.
        }
        reportLosses();
        if (serverGone_.load() && joined_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            leaveLocked();
        }
    }
}

void JackBackend::drainInput() {
    for (;;) {
        size_t available = jack_.jack_ringbuffer_read_space(inputRing_);
        InputCycleHeader header;
        if (available < sizeof header) return;
        jack_.jack_ringbuffer_peek(inputRing_, reinterpret_cast<char*>(&header), sizeof header);
        if (available < sizeof header + header.bodyBytes) return;  // committed whole; not reached
        jack_.jack_ringbuffer_read_advance(inputRing_, sizeof header);
        readerRecord_.resize(header.bodyBytes);
        jack_.jack_ringbuffer_read(inputRing_, reinterpret_cast<char*>(readerRecord_.data()), header.bodyBytes);

        // One packet per event; an event too long for one packet (JACK's
        // buffers make that unlikely) takes several, in order.
        readerList_.assign(kMIDIPacketListHeaderSize, 0);
        UInt32 packets = 0;
        const uint8_t* at = readerRecord_.data();
        for (uint32_t i = 0; i < header.events; ++i) {
            InputEventHeader event;
            std::memcpy(&event, at, sizeof event);
            at += sizeof event;
            size_t left = event.size;
            while (left > 0) {
                uint16_t length = left > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(left);
                appendPacket(readerList_, event.timeNanos, at, length);
                at += length;
                left -= length;
                ++packets;
            }
        }
        if (packets == 0) continue;
        std::memcpy(readerList_.data(), &packets, sizeof packets);
        layer_->received(header.source, reinterpret_cast<const MIDIPacketList*>(readerList_.data()));
    }
}

void JackBackend::reportLosses() {
    if (uint64_t lost = inputEventsLost_.exchange(0))
        report(Severity::Warning, name(), "%llu incoming MIDI events lost: the input ring was full",
                     static_cast<unsigned long long>(lost));
    if (uint64_t tooLarge = outputEventsTooLarge_.exchange(0))
        report(Severity::Warning, name(), "%llu MIDI events not sent: larger than a JACK port buffer holds",
                     static_cast<unsigned long long>(tooLarge));
}

}  // namespace midiplatform::jack
