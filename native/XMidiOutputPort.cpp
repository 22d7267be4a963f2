// The natives of tessmidi.MidiOutputPort send one message per call, as one
// packet with time stamp 0, built on the stack and handed to MIDISend.
// Nothing is allocated on the heap.
#include "tessmidi_MidiOutputPort.h"

#include "JavaBoundary.h"

#include <CoreMIDI/CoreMIDI.h>

namespace {

template <int MESSAGE_SIZE>
void sendMessage(JNIEnv* env, jbyteArray jBytes, jint jMsgLength, jlong jOutputPortRef, jlong jDestination) {
    // A length that the arrays cannot hold sends nothing at all.
    if (jBytes == nullptr || jMsgLength < 0 || jMsgLength > MESSAGE_SIZE) return;
    if (jMsgLength > env->GetArrayLength(jBytes)) return;

    Byte message[MESSAGE_SIZE];
    alignas(MIDIPacketList) Byte buffer[MESSAGE_SIZE + PACKET_LIST_OVERHEAD];

    // One copy straight into the stack array. Getting the elements instead
    // costs the JVM a heap copy of the whole array and its release (about
    // 48 ns against 20 ns for three bytes). The range was checked above, so
    // the copy cannot fail.
    env->GetByteArrayRegion(jBytes, 0, jMsgLength, reinterpret_cast<jbyte*>(message));

    MIDIPacketList* pktlist = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* curPacket = MIDIPacketListInit(pktlist);
    curPacket = MIDIPacketListAdd(pktlist, sizeof buffer, curPacket, 0, static_cast<ByteCount>(jMsgLength), message);
    MIDISend(static_cast<MIDIPortRef>(jOutputPortRef), static_cast<MIDIEndpointRef>(jDestination), pktlist);
}

}  // namespace

JNIEXPORT void JNICALL Java_tessmidi_MidiOutputPort_nSendShortMessage(JNIEnv* env, jobject, jbyteArray jBytes,
                                                                      jint jMsgLength, jlong jOutputPortRef,
                                                                      jlong jDestination) {
    sendMessage<SHORT_MESSAGE_SIZE>(env, jBytes, jMsgLength, jOutputPortRef, jDestination);
}

JNIEXPORT void JNICALL Java_tessmidi_MidiOutputPort_nSendLongMessage(JNIEnv* env, jobject, jbyteArray jBytes,
                                                                     jint jMsgLength, jlong jOutputPortRef,
                                                                     jlong jDestination) {
    sendMessage<LONG_MESSAGE_SIZE>(env, jBytes, jMsgLength, jOutputPortRef, jDestination);
}
