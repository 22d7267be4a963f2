// The natives of tessmidi.NativeDiagnostics hold the layer's diagnostic lines
// in a queue for Java to log while a JVM listens, instead of writing them to
// standard error.
//
// Java stops listening in its shutdown hook, or at the latest at the
// process's exit, which a JVM reaches even through Runtime.halt. Then every
// line still queued is written to standard error, oldest first, before any
// line that comes later, and from then on lines go there directly. So a line
// reported right before the JVM ends (a backend's "bytes not sent" at exit)
// is never left in the queue.
#include "tessmidi_NativeDiagnostics.h"

#include "NDiagnosticQueue.h"

#if VELKOR_LAYER_DIAGNOSTICS
#include "Diagnostics.h"
#endif

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

NDiagnosticQueue diagnosticQueue;

#if VELKOR_LAYER_DIAGNOSTICS
// Lines at most this detailed still reach standard error once Java has
// stopped listening because the JVM is exiting. A value of -1 lets none
// through.
std::atomic<int> mostDetailedAfterJava{0};

// Held while the queue is written out, so that a line that comes meanwhile
// waits for the older ones. Reporters that find Java listening never take it.
std::mutex* afterJavaMutex = new std::mutex;  // Never destroyed, since reporters may run during exit.

void toQueue(midiplatform::Severity severity, const char* line, void*) {
    diagnosticQueue.push(static_cast<int>(severity), line);
}

void toStandardError(midiplatform::Severity severity, const char* line, void*) {
    if (static_cast<int>(severity) > mostDetailedAfterJava.load()) return;
    std::lock_guard<std::mutex> lock(*afterJavaMutex);
    midiplatform::writeToStandardError(line);
}

void stopListening(int mostDetailed) {
    std::lock_guard<std::mutex> lock(*afterJavaMutex);
    mostDetailedAfterJava.store(mostDetailed);
    midiplatform::setDiagnosticSink(&toStandardError, nullptr);
    char line[NDiagnosticQueue::LINE_SIZE + 2];  // Room for a newline and the end.
    int severity = 0;
    while (size_t length = diagnosticQueue.take(severity, line)) {
        if (severity > mostDetailed) continue;
        line[length] = '\n';
        line[length + 1] = '\0';
        midiplatform::writeToStandardError(line);
    }
    diagnosticQueue.close();
}

// At the process's exit, as a last resort because Runtime.halt runs no
// shutdown hook, this writes the lines at the most detailed severity that
// Java asked for last, or only warnings if it never asked.
std::once_flag exitHandlerRegistered;
#endif

}  // namespace

JNIEXPORT jboolean JNICALL Java_tessmidi_NativeDiagnostics_nConnect(JNIEnv*, jobject) {
#if VELKOR_LAYER_DIAGNOSTICS
    std::call_once(exitHandlerRegistered, [] { std::atexit([] { stopListening(mostDetailedAfterJava.load()); }); });
    std::lock_guard<std::mutex> lock(*afterJavaMutex);
    diagnosticQueue.open();
    midiplatform::setDiagnosticSink(&toQueue, nullptr);
    return JNI_TRUE;
#else
    return JNI_FALSE;  // Apple's CoreMIDI reports nothing through us.
#endif
}

JNIEXPORT jboolean JNICALL Java_tessmidi_NativeDiagnostics_nAwaitLine(JNIEnv*, jobject, jint jTimeoutMillis) {
    return diagnosticQueue.await(jTimeoutMillis) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL Java_tessmidi_NativeDiagnostics_nTakeLine(JNIEnv* env, jobject) {
    // The severity comes first, then the line's bytes, which are UTF-8 as far
    // as the names in it are. Java decodes them, so no malformed text ever
    // reaches JNI.
    jbyte line[1 + NDiagnosticQueue::LINE_SIZE];
    int severity = 0;
    size_t length = diagnosticQueue.take(severity, reinterpret_cast<char*>(line + 1));
    if (length == 0) return nullptr;
    line[0] = static_cast<jbyte>(severity);
    jbyteArray array = env->NewByteArray(static_cast<jsize>(length + 1));
    if (array == nullptr) return nullptr;  // An OutOfMemoryError is pending, and the line is lost.
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(length + 1), line);
    return array;
}

JNIEXPORT void JNICALL Java_tessmidi_NativeDiagnostics_nDisconnect(JNIEnv*, jobject, jint jMostDetailed) {
#if VELKOR_LAYER_DIAGNOSTICS
    stopListening(jMostDetailed);
#else
    (void)jMostDetailed;
#endif
}
