// Natives of tessmidi.MMidiDeviceProvider.
#include "tessmidi_MMidiDeviceProvider.h"

namespace {
const jint NATIVE_CODE_VERSION = 20204;
}

// The constant is returned as it stands, without touching any MIDI state.
JNIEXPORT jint JNICALL Java_tessmidi_MMidiDeviceProvider_nGetNativeCodeVersion(JNIEnv*, jobject) {
    return NATIVE_CODE_VERSION;
}
