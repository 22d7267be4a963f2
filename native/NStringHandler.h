// The one converter between Java strings and CoreFoundation strings. It
// copies UTF-16 code units one for one, without transcoding, and fixes who
// releases each CFString: one made by JStringToCFString belongs to the
// caller; one given to CFStringToJString is consumed by it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <jni.h>

class NStringHandler {
public:
    NStringHandler() {}

    // A new CFString with the units of `jString`, or null when `jString` is
    // null or its units cannot be had (then a Java exception is pending).
    CFStringRef JStringToCFString(JNIEnv* env, jstring jString);

    // A new Java string with the units of `cfString`, which is released; null
    // when `cfString` is null or the Java string cannot be made.
    jstring CFStringToJString(JNIEnv* env, CFStringRef cfString);

    // Releases `cfString`; a null one is left alone.
    void CFStringRelease(CFStringRef cfString);
};
