// The one converter between Java strings and CoreFoundation strings. It
// copies UTF-16 code units one for one, without transcoding, and fixes who
// releases each CFString. One made by JStringToCFString belongs to the
// caller, and one given to CFStringToJString is consumed by it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <jni.h>

class NStringHandler {
public:
    NStringHandler() {}

    // Makes a new CFString with the units of `jString`. It returns null when
    // `jString` is null or its units cannot be had, and in the second case a
    // Java exception is pending.
    CFStringRef JStringToCFString(JNIEnv* env, jstring jString);

    // Makes a new Java string with the units of `cfString` and releases
    // `cfString`. It returns null when `cfString` is null or the Java string
    // cannot be made.
    jstring CFStringToJString(JNIEnv* env, CFStringRef cfString);

    // Releases `cfString`, and leaves a null one alone.
    void CFStringRelease(CFStringRef cfString);
};
