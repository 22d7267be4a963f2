// Cuts the byte stream that clients send to one JACK destination into JACK
// MIDI events. A JACK event holds one whole message, so the splitter
// follows these rules:
//   - Channel and system common messages end after their data bytes. Data
//     bytes that follow under running status get the status byte in front,
//     because JACK events carry no running status.
//   - A real-time byte is an event of its own, also inside a SysEx.
//   - A SysEx becomes pieces of at most `pieceLimit` bytes. The first starts
//     with F0, and the last ends with F7. A SysEx may span several packet
//     lists, so the splitter remembers, per destination, that it is inside
//     one.
// Bytes are otherwise passed on as they came, and nothing is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace midiplatform::jack {

class MidiEventSplitter {
public:
    using Sink = std::function<void(const uint8_t* bytes, size_t size)>;

    explicit MidiEventSplitter(size_t pieceLimit) : pieceLimit_(pieceLimit) {}

    // Feeds bytes. Every event completed meanwhile goes to `sink`.
    void feed(const uint8_t* bytes, size_t size, const Sink& sink);
    // Ends a packet list. A message still open goes out as it is, so that
    // nothing waits for a later send. A SysEx stays open.
    void flush(const Sink& sink);
    // Forgets everything, for a destination that starts afresh.
    void reset();
    // Whether a message (a SysEx, say) is open, so that the next bytes
    // continue it.
    bool inMessage() const { return inSysEx_ || !event_.empty(); }

private:
    void emit(const Sink& sink);

    size_t pieceLimit_;
    std::vector<uint8_t> event_;
    size_t expected_ = 0;        // whole length of the open message, 0 if open-ended
    uint8_t runningStatus_ = 0;  // channel status for data bytes without one
    bool inSysEx_ = false;
};

}  // namespace midiplatform::jack
