#include "PortNames.h"

#include <cstring>

namespace midiplatform::jack {

namespace {

constexpr const char* kInputPrefix = "~in_";
constexpr const char* kOutputPrefix = "~out_";

// Reads a number as linkPortName writes it (digits, no leading zero), and
// says where it ends.
const char* skipNumber(const char* text) {
    if (*text < '1' || *text > '9') return nullptr;
    while (*text >= '0' && *text <= '9') ++text;
    return text;
}

// The rest is the index, and perhaps "-" and the number that PipeWire's JACK
// appends to a full name that another client of the same name has already.
bool isIndex(const char* text) {
    text = skipNumber(text);
    if (text != nullptr && *text == '-') text = skipNumber(text + 1);
    return text != nullptr && *text == '\0';
}

}  // namespace

std::string linkPortName(bool input, size_t index) {
    return std::string(input ? kInputPrefix : kOutputPrefix) + std::to_string(index + 1);
}

bool isLinkPortName(const char* shortName) {
    if (shortName == nullptr) return false;
    for (const char* prefix : {kInputPrefix, kOutputPrefix}) {
        size_t length = std::strlen(prefix);
        if (std::strncmp(shortName, prefix, length) == 0) return isIndex(shortName + length);
    }
    return false;
}

}  // namespace midiplatform::jack
