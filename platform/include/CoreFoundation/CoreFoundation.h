// CoreFoundation as this system's MIDI layer provides it off Apple platforms.
// It gives the base types shared by the three framework headers, and
// reference-counted UTF-16 strings. Only what the library and its layer use
// is declared here.
//
// Sizes follow the 32-bit platform the library was written for, so CFIndex
// is 32 bits wide, whatever the pointer size.
#pragma once

#include <cstdint>

typedef uint8_t Byte;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int32_t OSStatus;
typedef uint8_t Boolean;
typedef uint16_t UniChar;

constexpr OSStatus noErr = 0;

typedef int32_t CFIndex;
typedef uint32_t CFTypeID;

struct CFRange {
    CFIndex location;
    CFIndex length;
};

inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
    CFRange range = {location, length};
    return range;
}

typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;

// The default allocator is the only one there is.
#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)

enum CFComparisonResult { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 };

typedef uint32_t CFStringEncoding;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// Reference counting. Every object starts with a count of 1, owned by whoever
// created it, and CFRelease of the last reference destroys it. Releasing null
// is not allowed, and here it is ignored rather than crashing the host
// process.
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFStringGetTypeID();

// Strings hold their own copy of the UTF-16 code units given to them. Nothing
// is validated, normalised or terminated.
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef allocator, const UniChar* chars, CFIndex numChars);
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cString, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef string);
void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer);
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, uint32_t compareOptions);

// Run loops. Every thread has one, made when the thread first asks for it,
// which runs only while that thread is inside CFRunLoopRun. A version 0
// source is a callback that runs on a run loop it was added to once someone
// signals it and wakes the loop. CoreMIDI's notify procs come this way.
typedef uint32_t CFHashCode;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef CFStringRef CFRunLoopMode;

// Sources added in either mode run when the loop runs in the default mode,
// the only one that CFRunLoopRun runs.
extern const CFRunLoopMode kCFRunLoopDefaultMode;
extern const CFRunLoopMode kCFRunLoopCommonModes;

struct CFRunLoopSourceContext {
    CFIndex version;  // Always 0, the only kind there is.
    void* info;       // Handed to perform.
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
    Boolean (*equal)(const void* info1, const void* info2);
    CFHashCode (*hash)(const void* info);
    void (*schedule)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
    void (*cancel)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
    void (*perform)(void* info);
};

// The calling thread's run loop, which the caller does not own.
CFRunLoopRef CFRunLoopGetCurrent();
// Runs the calling thread's loop. It performs each signalled source of it,
// one at a time, until CFRunLoopStop, and it returns at once if no source was
// added to it.
// A stop that comes while the loop is not running ends its next run at once.
void CFRunLoopRun();
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopWakeUp(CFRunLoopRef rl);
// Whether the loop's thread waits inside CFRunLoopRun for a source.
Boolean CFRunLoopIsWaiting(CFRunLoopRef rl);
// The source copies the context (only version, info and perform are used)
// and lives until the process ends, so CFRelease leaves it be.
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order, CFRunLoopSourceContext* context);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
