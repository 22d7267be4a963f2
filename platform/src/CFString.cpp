// Reference-counted UTF-16 strings. A string is one heap block, a header
// with its retain count and length followed by its code units. Constant
// strings (the property keys) are immortal, so retain and release leave them
// be.
#include "FaultInjection.h"
#include "PlatformDiagnostics.h"

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstring>
#include <new>

// The header in front of every string's code units. The magic word is how asString tells a string
// from any other pointer, and the units begin directly after the header, so the block must be
// allocated with room for both. An immortal string never has its retain count changed.
struct __CFString {
    uint32_t magic;
    bool immortal;
    std::atomic<CFIndex> retainCount;
    CFIndex length;
    UniChar* units() { return reinterpret_cast<UniChar*>(this + 1); }
    const UniChar* units() const { return reinterpret_cast<const UniChar*>(this + 1); }
};

namespace {

constexpr uint32_t kStringMagic = 0x43465374;  // "CFSt"
constexpr CFTypeID kStringTypeID = 7;

// Counts only the strings that can be freed: immortal ones are left out in allocateString, so the
// number returns to zero once every created string has been released.
std::atomic<long> liveStrings{0};

// Returns a block with a retain count of 1, owned by the caller, whose units are still unset: the
// caller must fill all of them. Null means a negative length, an injected failure or no memory.
// Injected failures spare immortal strings.
__CFString* allocateString(CFIndex length, bool immortal) {
    if (length < 0) return nullptr;
    if (!immortal && midiplatform::injectedFailure(midiplatform::FaultSite::String)) return nullptr;
    size_t bytes = sizeof(__CFString) + static_cast<size_t>(length) * sizeof(UniChar);
    void* block = ::operator new(bytes, std::nothrow);
    if (block == nullptr) return nullptr;
    auto* string = new (block) __CFString;
    string->magic = kStringMagic;
    string->immortal = immortal;
    string->retainCount.store(1, std::memory_order_relaxed);
    string->length = length;
    if (!immortal) liveStrings.fetch_add(1, std::memory_order_relaxed);
    return string;
}

// Every public function goes through this check, so null or an object without the magic word is
// treated as no string. The const is cast away because retain and release change the count behind
// a const reference.
__CFString* asString(CFTypeRef object) {
    auto* string = const_cast<__CFString*>(static_cast<const __CFString*>(object));
    return (string != nullptr && string->magic == kStringMagic) ? string : nullptr;
}

// Decodes UTF-8 into UTF-16, or only counts the units when `out` is null. A
// malformed or overlong sequence becomes one U+FFFD per byte.
size_t decodeUtf8(const unsigned char* in, size_t size, UniChar* out) {
    size_t n = 0;
    // Characters from 0x10000 up take two units, a surrogate pair. For U+1F600 the remainder is
    // 0xF600: its upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
    auto emit = [&](uint32_t c) {
        if (c >= 0x10000) {
            if (out) {
                out[n] = static_cast<UniChar>(0xD800 + ((c - 0x10000) >> 10));
                out[n + 1] = static_cast<UniChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
            }
            n += 2;
        } else {
            if (out) out[n] = static_cast<UniChar>(c);
            n += 1;
        }
    };
    for (size_t i = 0; i < size;) {
        uint32_t c = in[i];
        size_t extra;
        // The lowest code point that needs this many bytes; anything below it is overlong. C0 80
        // decodes to 0, below 0x80, so it becomes two U+FFFD.
        uint32_t smallest;
        if (c < 0x80) {
            emit(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, c &= 0x1F, smallest = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, c &= 0x0F, smallest = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, c &= 0x07, smallest = 0x10000;
        } else {
            emit(0xFFFD);
            ++i;
            continue;
        }
        // The last continuation byte must lie inside the input, or the loop below would read past
        // its end. With E2 82 at the end of the input, 0 + 2 < 2 fails.
        bool valid = i + extra < size;
        for (size_t k = 1; valid && k <= extra; ++k) {
            if ((in[i + k] & 0xC0) != 0x80) valid = false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            c = (c << 6) | (in[i + k] & 0x3F);
        }
        // Encoded surrogates are refused too, since they would put lone halves into the UTF-16.
        // Only one byte is skipped, so a good byte after a broken lead survives: C3 41 gives
        // U+FFFD and then "A".
        if (!valid || c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            emit(0xFFFD);
            ++i;
            continue;
        }
        emit(c);
        i += extra + 1;
    }
    return n;
}

}  // namespace

namespace midiplatform {

long liveStringCount() { return liveStrings.load(std::memory_order_relaxed); }

// Widens each byte to one unit without decoding, so the text must be ASCII. The string lives until
// the process ends.
CFStringRef makeConstantString(const char* ascii) {
    CFIndex length = static_cast<CFIndex>(std::strlen(ascii));
    __CFString* string = allocateString(length, true);
    for (CFIndex i = 0; i < length; ++i) string->units()[i] = static_cast<unsigned char>(ascii[i]);
    return string;
}

}  // namespace midiplatform

// Hands back its argument whatever it was. Relaxed order is enough, because the caller already
// holds a reference that keeps the string alive.
CFTypeRef CFRetain(CFTypeRef object) {
    __CFString* string = asString(object);
    if (string != nullptr && !string->immortal) string->retainCount.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void CFRelease(CFTypeRef object) {
    __CFString* string = asString(object);
    if (string == nullptr || string->immortal) return;
    // fetch_sub gives the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes other threads' use of the string finish before it is freed.
    if (string->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        string->magic = 0;
        // The block came from operator new and placement new, so it is destroyed and freed in two
        // matching steps.
        string->~__CFString();
        ::operator delete(string);
        liveStrings.fetch_sub(1, std::memory_order_relaxed);
    }
}

CFIndex CFGetRetainCount(CFTypeRef object) {
    __CFString* string = asString(object);
    if (string == nullptr) return 0;
    return string->immortal ? 0x7FFFFFFF : string->retainCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef object) { return asString(object) != nullptr ? kStringTypeID : 0; }
CFTypeID CFStringGetTypeID() { return kStringTypeID; }

// Two nulls are not equal. Contents are compared unit by unit without normalization, so a composed
// and a decomposed accent differ.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    if (a == b) return a != nullptr;
    const __CFString* x = asString(a);
    const __CFString* y = asString(b);
    if (x == nullptr || y == nullptr || x->length != y->length) return false;
    return std::memcmp(x->units(), y->units(), static_cast<size_t>(x->length) * sizeof(UniChar)) == 0;
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
    if (numChars < 0 || (chars == nullptr && numChars > 0)) return nullptr;
    __CFString* string = allocateString(numChars, false);
    if (string != nullptr && numChars > 0)
        std::memcpy(string->units(), chars, static_cast<size_t>(numChars) * sizeof(UniChar));
    return string;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cString, CFStringEncoding encoding) {
    if (cString == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
    auto bytes = reinterpret_cast<const unsigned char*>(cString);
    size_t size = std::strlen(cString);
    // The first pass only counts, the second writes. Both run the same decoder over the same
    // bytes, so the block fits exactly.
    size_t units = decodeUtf8(bytes, size, nullptr);
    if (units > 0x7FFFFFFF) return nullptr;
    __CFString* string = allocateString(static_cast<CFIndex>(units), false);
    if (string != nullptr) decodeUtf8(bytes, size, string->units());
    return string;
}

CFIndex CFStringGetLength(CFStringRef string) {
    const __CFString* s = asString(string);
    return s != nullptr ? s->length : 0;
}

void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer) {
    const __CFString* s = asString(string);
    if (s == nullptr || buffer == nullptr || range.location < 0 || range.length <= 0) return;
    // Compared by subtraction so that location plus length cannot overflow. With 5 units, location
    // 3 and length 3, 3 > 2 holds and the buffer stays untouched.
    if (range.location > s->length || range.length > s->length - range.location) return;
    std::memcpy(buffer, s->units() + range.location, static_cast<size_t>(range.length) * sizeof(UniChar));
}

// Orders by code unit value and ignores the third argument. Null counts as empty, and a string
// that is the start of another comes first: "ab" is less than "abc".
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, uint32_t) {
    const __CFString* x = asString(a);
    const __CFString* y = asString(b);
    CFIndex xl = x ? x->length : 0, yl = y ? y->length : 0;
    CFIndex common = xl < yl ? xl : yl;
    for (CFIndex i = 0; i < common; ++i) {
        if (x->units()[i] != y->units()[i])
            return x->units()[i] < y->units()[i] ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    if (xl == yl) return kCFCompareEqualTo;
    return xl < yl ? kCFCompareLessThan : kCFCompareGreaterThan;
}
