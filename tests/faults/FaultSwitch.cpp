// The fault switch for Java tests: natives of the test class
// tessmidi.FaultSwitch, present only in the test build of the library.
#include "FaultPlan.h"

#include <jni.h>

namespace {
bool isSite(jint site) { return site >= 0 && site < midiplatform::kFaultSiteCount; }
}  // namespace

extern "C" JNIEXPORT void JNICALL Java_tessmidi_FaultSwitch_nFailNext(JNIEnv*, jclass, jint jSite, jint jCount) {
    if (isSite(jSite)) midiplatform::faults::failNext(static_cast<midiplatform::FaultSite>(jSite), jCount);
}

extern "C" JNIEXPORT jlong JNICALL Java_tessmidi_FaultSwitch_nInjected(JNIEnv*, jclass, jint jSite) {
    return isSite(jSite) ? midiplatform::faults::injected(static_cast<midiplatform::FaultSite>(jSite)) : 0;
}

extern "C" JNIEXPORT void JNICALL Java_tessmidi_FaultSwitch_nReset(JNIEnv*, jclass) { midiplatform::faults::reset(); }

extern "C" JNIEXPORT jboolean JNICALL Java_tessmidi_FaultSwitch_nAwaitHeld(JNIEnv*, jclass, jint jSite,
                                                                           jint jTimeoutMillis) {
    if (!isSite(jSite)) return JNI_FALSE;
    return midiplatform::faults::awaitHeld(static_cast<midiplatform::FaultSite>(jSite), jTimeoutMillis) ? JNI_TRUE
                                                                                                        : JNI_FALSE;
}

extern "C" JNIEXPORT void JNICALL Java_tessmidi_FaultSwitch_nRelease(JNIEnv*, jclass, jint jSite) {
    if (isSite(jSite)) midiplatform::faults::release(static_cast<midiplatform::FaultSite>(jSite));
}
