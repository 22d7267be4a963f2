// Natives of tessmidi.NativeDiagnostics: the layer's diagnostic lines, held
// in a queue for Java to log while a JVM listens, instead of written to
// standard error.
#include "tessmidi_NativeDiagnostics.h"

#include "NDiagnosticQueue.h"

#if VELKOR_LAYER_DIAGNOSTICS
#include "Diagnostics.h"
#endif

#include <atomic>

namespace {

NDiagnosticQueue diagnosticQueue;

#if VELKOR_LAYER_DIAGNOSTICS
// Lines at most this detailed still reach standard error once Java has
// stopped listening (the JVM is exiting); -1 lets none through.
std::atomic<int> mostDetailedAfterJava{0};

void toQueue(midiplatform::Severity severity, const char* line, void*) {
    diagnosticQueue.push(static_cast<int>(severity), line);
}

void toStandardError(midiplatform::Severity severity, const char* line, void*) {
    if (static_cast<int>(severity) <= mostDetailedAfterJava.load()) midiplatform::writeToStandardError(line);
}
#endif

}  // namespace

JNIEXPORT jboolean JNICALL Java_tessmidi_NativeDiagnostics_nConnect(JNIEnv*, jobject) {
#if VELKOR_LAYER_DIAGNOSTICS
    midiplatform::setDiagnosticSink(&toQueue, nullptr);
    return JNI_TRUE;
#else
    return JNI_FALSE;  // Apple's CoreMIDI reports nothing through us
#endif
}

JNIEXPORT jboolean JNICALL Java_tessmidi_NativeDiagnostics_nAwaitLine(JNIEnv*, jobject, jint jTimeoutMillis) {
    return diagnosticQueue.await(jTimeoutMillis) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL Java_tessmidi_NativeDiagnostics_nTakeLine(JNIEnv* env, jobject) {
    // The severity first, then the line's bytes (UTF-8 as far as the names in
    // it are): Java decodes them, so no malformed text ever reaches JNI.
    jbyte line[1 + NDiagnosticQueue::LINE_SIZE];
    int severity = 0;
    size_t length = diagnosticQueue.take(severity, reinterpret_cast<char*>(line + 1));
    if (length == 0) return nullptr;
    line[0] = static_cast<jbyte>(severity);
    jbyteArray array = env->NewByteArray(static_cast<jsize>(length + 1));
    if (array == nullptr) return nullptr;  // OutOfMemoryError pending; the line is gone, as dropped lines are
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(length + 1), line);
    return array;
}

JNIEXPORT void JNICALL Java_tessmidi_NativeDiagnostics_nDisconnect(JNIEnv*, jobject, jint jMostDetailed) {
#if VELKOR_LAYER_DIAGNOSTICS
    mostDetailedAfterJava.store(jMostDetailed);
    midiplatform::setDiagnosticSink(&toStandardError, nullptr);
#else
    (void)jMostDetailed;
#endif
}
