// The layer's UTF-8 decoding, which turns names from outside the process
// (the ports of other JACK and ALSA clients) into CoreFoundation strings.
//
// Checked against glibc's iconv as an independent decoder: where iconv takes
// the whole input as valid UTF-8, the string must hold exactly the code
// units iconv makes; where it refuses, the string must mark the fault with
// at least one U+FFFD. Either way the string has no unpaired surrogate,
// and no more code units than the input had bytes.
#include <CoreFoundation/CoreFoundation.h>

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// iconv's UTF-16 for the input, or false when it refuses the input.
bool iconvDecode(const std::string& in, std::vector<UniChar>& out) {
    static iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> buffer(in.size() * 2 + 8);
    char* inPointer = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    char* outPointer = buffer.data();
    size_t outLeft = buffer.size();
    if (iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft) == static_cast<size_t>(-1) || inLeft != 0)
        return false;
    size_t units = (buffer.size() - outLeft) / 2;
    out.resize(units);
    if (units > 0) std::memcpy(out.data(), buffer.data(), units * 2);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));  // a C string ends at its first NUL

    CFStringRef string = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    if (string == nullptr) fail("no string for a C string");
    CFIndex length = CFStringGetLength(string);
    std::vector<UniChar> units(static_cast<size_t>(length));
    if (length > 0) CFStringGetCharacters(string, CFRangeMake(0, length), units.data());
    CFRelease(string);

    if (static_cast<size_t>(length) > text.size()) fail("more code units than bytes");
    for (size_t i = 0; i < units.size(); i++) {
        bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
        bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
        if (low) fail("a low surrogate without its high one");
        if (high) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                fail("a high surrogate without its low one");
            i++;
        }
    }

    std::vector<UniChar> expected;
    if (iconvDecode(text, expected)) {
        if (units != expected) fail("valid UTF-8 decoded differently from iconv");
    } else {
        bool marked = false;
        for (UniChar unit : units) marked = marked || unit == 0xFFFD;
        if (!marked) fail("invalid UTF-8 decoded without a replacement character");
    }
    return 0;
}
