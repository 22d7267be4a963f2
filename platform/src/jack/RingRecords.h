// Records in JACK's lock-free ring buffers. Each ring has one writer and one
// reader, and a record is committed whole with one write_advance, so the
// reader never sees half of one. Nothing here allocates or locks, so the
// process callback may use it.
#pragma once

#include "JackLibrary.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace midiplatform::jack {

#pragma pack(push, 1)
// The input ring holds one record per port and process cycle. It is a
// header, then `events` times an event header followed by its bytes.
struct InputCycleHeader {
    uint32_t source;  // the endpoint the port listens to
    uint32_t events;
    uint32_t bodyBytes;  // everything after this header
    uint32_t flags;      // kInputLostBefore
};
// This flag says that a record of the same port was lost (the ring was full)
// after the one before.
constexpr uint32_t kInputLostBefore = 1;
struct InputEventHeader {
    uint64_t timeNanos;  // on JACK's clock
    uint32_t size;
};
// The output rings hold this header for each event, then its bytes.
struct OutputEventHeader {
    uint32_t size;
    // This time is on JACK's clock. In a link's ring it says when the send
    // handed the event over, and in its timed ring when the event is due.
    uint64_t sentMicros;
};
#pragma pack(pop)

// Fills the free part of a ring and commits it at once.
class RingWriter {
public:
    RingWriter(const JackLibrary& jack, jack_ringbuffer_t* ring) : jack_(jack), ring_(ring) {
        jack.jack_ringbuffer_get_write_vector(ring, parts_);
    }

    size_t space() const { return parts_[0].len + parts_[1].len - written_; }

    // The caller has checked space().
    void put(const void* data, size_t size) {
        const char* from = static_cast<const char*>(data);
        while (size > 0) {
            size_t at = written_;
            int part = at < parts_[0].len ? 0 : 1;
            if (part == 1) at -= parts_[0].len;
            size_t chunk = parts_[part].len - at;
            if (chunk > size) chunk = size;
            std::memcpy(parts_[part].buf + at, from, chunk);
            from += chunk;
            size -= chunk;
            written_ += chunk;
        }
    }

    void commit() {
        if (written_ > 0) jack_.jack_ringbuffer_write_advance(ring_, written_);
        written_ = 0;
    }

private:
    const JackLibrary& jack_;
    jack_ringbuffer_t* ring_;
    jack_ringbuffer_data_t parts_[2];
    size_t written_ = 0;
};

}  // namespace midiplatform::jack
