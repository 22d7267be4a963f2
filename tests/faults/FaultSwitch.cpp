// The fault switch for Java tests: natives of the test class
// tessmidi.FaultSwitch, present only in the test build of the library.
#include "Diagnostics.h"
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

// Lines "tessmidi test: line N of COUNT" at a severity (0 warning, 1 info, 2
// detail), as the layer's backends report theirs.
extern "C" JNIEXPORT void JNICALL Java_tessmidi_FaultSwitch_nReport(JNIEnv*, jclass, jint jSeverity, jint jCount) {
    for (jint i = 0; i < jCount; i++)
        midiplatform::report(static_cast<midiplatform::Severity>(jSeverity), "test", "line %d of %d", i + 1, jCount);
}
