// The JNI floor, measured in the same JVM as the library: a native that does
// nothing, and the one array copy that every entry handed to Java costs
// (NewByteArray of 3 bytes filled by SetByteArrayRegion, as nGetMidiData does
// for a 3-byte entry).
#include <jni.h>

namespace {
const jbyte kNoteOn[3] = {static_cast<jbyte>(0x90), 0x3C, 0x64};
}

extern "C" {

JNIEXPORT jint JNICALL Java_tessmidi_JniFloorProbe_nNothing(JNIEnv*, jclass) { return 3; }

JNIEXPORT jbyteArray JNICALL Java_tessmidi_JniFloorProbe_nNewFilledArray(JNIEnv* env, jclass) {
    jbyteArray array = env->NewByteArray(3);
    if (array == nullptr) return nullptr;
    env->SetByteArrayRegion(array, 0, 3, kNoteOn);
    return array;
}

// What reading a Java array costs each way a native can read it: a copy out
// into a stack buffer, or the elements pinned or copied and released.
JNIEXPORT jint JNICALL Java_tessmidi_JniFloorProbe_nReadByRegion(JNIEnv* env, jclass, jbyteArray bytes, jint length) {
    jbyte copy[32];
    env->GetByteArrayRegion(bytes, 0, length, copy);
    return copy[0];
}

JNIEXPORT jint JNICALL Java_tessmidi_JniFloorProbe_nReadByElements(JNIEnv* env, jclass, jbyteArray bytes, jint) {
    jbyte* elements = env->GetByteArrayElements(bytes, nullptr);
    if (elements == nullptr) return 0;
    jint first = elements[0];
    env->ReleaseByteArrayElements(bytes, elements, 0);
    return first;
}

}  // extern "C"
