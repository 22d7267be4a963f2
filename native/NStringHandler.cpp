#include "NStringHandler.h"

#include <new>

namespace {
// Strings up to this many code units are copied through the stack; longer
// ones through the heap, so that no thread's stack can be exhausted.
const CFIndex STACK_UNITS = 1024;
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
    jstring result = env->NewString(reinterpret_cast<const jchar*>(units), range.length);
    CFRelease(cfString);
    delete[] heapUnits;
    return result;
}

void NStringHandler::CFStringRelease(CFStringRef cfString) {
    if (cfString != nullptr) CFRelease(cfString);
}
