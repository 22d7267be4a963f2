#include "NStringHandler.h"

#include <limits>
#include <new>

namespace {
// Strings up to this many code units are copied through the stack, and longer
// ones through the heap, so that no thread's stack can be exhausted.
const CFIndex STACK_UNITS = 1024;

// Both sides count UTF-16 code units of the same width, so the units are
// copied as they are.
static_assert(sizeof(UniChar) == sizeof(jchar), "a UniChar is a jchar");
}  // namespace

CFStringRef NStringHandler::JStringToCFString(JNIEnv* env, jstring jString) {
    if (jString == nullptr) return nullptr;
    const jchar* chars = env->GetStringChars(jString, nullptr);
    if (chars == nullptr) return nullptr;
    jsize leng = env->GetStringLength(jString);
    CFStringRef cfString =
        CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(chars), leng);
    env->ReleaseStringChars(jString, chars);
    return cfString;
}

jstring NStringHandler::CFStringToJString(JNIEnv* env, CFStringRef cfString) {
    if (cfString == nullptr) return nullptr;
    CFRange range = CFRangeMake(0, CFStringGetLength(cfString));
    // CFIndex is 64 bits wide on Macs and 32 in our layer. A Java string holds
    // at most a jsize of units, so a longer CFString has no Java string.
    if (static_cast<long long>(range.length) > std::numeric_limits<jsize>::max()) {
        CFRelease(cfString);
        return nullptr;
    }
    jsize length = static_cast<jsize>(range.length);
    UniChar stackUnits[STACK_UNITS];
    UniChar* heapUnits = nullptr;
    UniChar* units = stackUnits;
    if (range.length > STACK_UNITS) {
        heapUnits = new (std::nothrow) UniChar[range.length];
        if (heapUnits == nullptr) {
            CFRelease(cfString);
            return nullptr;
        }
        units = heapUnits;
    }
    CFStringGetCharacters(cfString, range, units);
    jstring result = env->NewString(reinterpret_cast<const jchar*>(units), length);
    CFRelease(cfString);
    delete[] heapUnits;
    return result;
}

void NStringHandler::CFStringRelease(CFStringRef cfString) {
    if (cfString != nullptr) CFRelease(cfString);
}
