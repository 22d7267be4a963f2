#include "MidiEventSplitter.h"

namespace midiplatform::jack {

namespace {

// Length of a message with this status byte, including the status byte.
size_t messageLength(uint8_t status) {
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        default:
            return 1;  // F6, and the undefined F4 and F5
    }
}

}  // namespace

void MidiEventSplitter::emit(const Sink& sink) {
    if (!event_.empty()) sink(event_.data(), event_.size());
    event_.clear();
    expected_ = 0;
}

void MidiEventSplitter::feed(const uint8_t* bytes, size_t size, const Sink& sink) {
    for (size_t i = 0; i < size; ++i) {
        uint8_t byte = bytes[i];
        if (byte >= 0xF8) {
            // A real-time byte goes out at once, between two pieces of a SysEx
            // if need be.
            emit(sink);
            sink(&byte, 1);
            continue;
        }
        if (inSysEx_) {
            if (byte < 0x80 || byte == 0xF7) {
                event_.push_back(byte);
                if (byte == 0xF7) {
                    inSysEx_ = false;
                    emit(sink);
                } else if (event_.size() >= pieceLimit_) {
                    emit(sink);
                }
                continue;
            }
            // Any other status byte ends the SysEx without its F7.
            inSysEx_ = false;
            emit(sink);
        }
        if (byte == 0xF0) {
            emit(sink);
            runningStatus_ = 0;
            inSysEx_ = true;
            event_.push_back(byte);
            continue;
        }
        if (byte >= 0x80) {
            emit(sink);
            // System common cancels running status. An F7 outside a SysEx is a
            // stray end byte, and it is passed on alone.
            runningStatus_ = byte < 0xF0 ? byte : 0;
            event_.push_back(byte);
            expected_ = byte == 0xF7 ? 1 : messageLength(byte);
            if (event_.size() >= expected_) emit(sink);
            continue;
        }
        // A data byte outside a SysEx.
        if (event_.empty() && runningStatus_ != 0) {
            event_.push_back(runningStatus_);
            expected_ = messageLength(runningStatus_);
        }
        event_.push_back(byte);
        if (expected_ != 0 ? event_.size() >= expected_ : event_.size() >= pieceLimit_) emit(sink);
    }
}

void MidiEventSplitter::flush(const Sink& sink) { emit(sink); }

void MidiEventSplitter::reset() {
    event_.clear();
    expected_ = 0;
    runningStatus_ = 0;
    inSysEx_ = false;
}

}  // namespace midiplatform::jack
