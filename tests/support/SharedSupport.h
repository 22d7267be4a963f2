// What every C++ test suite needs alike (the native, JACK, ALSA-guest, soak
// and reliability tests): waiting for a condition, and an endpoint's string
// property as UTF-8. Each suite's own support header builds on this one.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// Checks `condition` every `poll` until it holds (true) or `limit` has
// passed (false). Suites that ask a process each time (jack_lsp) poll
// slowly; those that read memory poll fast.
inline bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                      std::chrono::microseconds poll) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// An object's string property in UTF-8 (the basic plane is enough for the
// names the tests use), or `missing` when it has none.
inline std::string utf8Property(MIDIObjectRef object, CFStringRef key, const char* missing = "") {
    CFStringRef value = nullptr;
    if (MIDIObjectGetStringProperty(object, key, &value) != noErr || value == nullptr) return missing;
    std::u16string units(static_cast<size_t>(CFStringGetLength(value)), u'\0');
    if (!units.empty())
        CFStringGetCharacters(value, CFRangeMake(0, static_cast<CFIndex>(units.size())),
                              reinterpret_cast<UniChar*>(&units[0]));
    CFRelease(value);
    std::string text;
    for (char16_t unit : units) {
        if (unit < 0x80) {
            text += static_cast<char>(unit);
        } else if (unit < 0x800) {
            text += static_cast<char>(0xC0 | (unit >> 6));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (unit >> 12));
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return text;
}

}  // namespace testsupport
