// Input: our port subscribed to the sources someone listens to, and the
// input thread that reads everything the sequencer sends us.
#include "AlsaBackend.h"

#include "../Diagnostics.h"
#include "../PacketLists.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>

namespace midiplatform::alsa {

namespace {

// After a failed poll, the input thread tries again this much later.
constexpr int kPollRetryMs = 200;

}  // namespace

void AlsaBackend::connectionsChanged(MIDIEndpointRef source, uintptr_t tag, int connections) {
    uint32_t key = uint32_t(tag & 0xFFFF);
    std::lock_guard<std::mutex> state(stateMutex_);
    // The port may have gone since the layer looked it up.
    auto it = published_.find({EndpointKind::Source, key});
    if (it == published_.end() || it->second.ref != source) return;
    bool listening;
    {
        std::lock_guard<std::mutex> lock(listenMutex_);
        listening = listening_.count(key) != 0;
    }
    if (connections > 0 && !listening) {
        int error = lib_->snd_seq_connect_from(seq_, ownPort_, clientOf(key), portOf(key));
        // Busy: subscribed already (to a port that took the address of one
        // we listened to, before the list caught up).
        if (error < 0 && error != -EBUSY) {
            report("snd_seq_connect_from " + addressText(key), error);
            return;
        }
        std::lock_guard<std::mutex> lock(listenMutex_);
        listening_[key] = source;
    } else if (connections == 0 && listening) {
        {
            std::lock_guard<std::mutex> lock(listenMutex_);
            listening_.erase(key);
        }
        int error = lib_->snd_seq_disconnect_from(seq_, ownPort_, clientOf(key), portOf(key));
        if (error < 0) report("snd_seq_disconnect_from " + addressText(key), error);
    }
}

void AlsaBackend::inputLoop() {
    pthread_setname_np(pthread_self(), "tessmidi alsa");
    std::vector<Byte> list;  // reused for every packet list handed to the layer
    // The sequencer's descriptors, and the event that a stop writes: the
    // thread sleeps until one of them has something, however long that is.
    std::vector<pollfd> fds = pollFds_;
    fds.push_back(pollfd{stopEvent_, POLLIN, 0});
    while (!stopping_) {
        for (auto& fd : fds) fd.revents = 0;
        int ready = poll(fds.data(), nfds_t(fds.size()), -1);
        if (ready < 0 && errno != EINTR) {
            report("poll on the sequencer", -errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollRetryMs));
        }
        if (stopping_) break;
        {
            std::lock_guard<std::mutex> lock(passMutex_);
            ++passesBegun_;
            inPass_ = true;
        }
        for (;;) {
            snd_seq_event_t* event = nullptr;
            int result = lib_->snd_seq_event_input(seq_, &event);
            if (result == -EAGAIN) break;
            if (result == -ENOSPC) {
                // The sequencer dropped events for us and emptied our input.
                report("snd_seq_event_input (our input overran, events were lost)", result);
                break;
            }
            if (result < 0) {
                report("snd_seq_event_input", result);
                break;
            }
            if (event != nullptr) handleInput(event, list);
        }
        {
            std::lock_guard<std::mutex> lock(passMutex_);
            ++passesDone_;
            inPass_ = false;
        }
        passDone_.notify_all();
    }
}

void AlsaBackend::handleInput(const snd_seq_event_t* event, std::vector<Byte>& list) {
    if (event->source.client == SND_SEQ_CLIENT_SYSTEM) {
        if (event->source.port != SND_SEQ_PORT_SYSTEM_ANNOUNCE || event->type < SND_SEQ_EVENT_CLIENT_START ||
            event->type > SND_SEQ_EVENT_PORT_CHANGE)
            return;
        if (event->type == SND_SEQ_EVENT_PORT_EXIT || event->type == SND_SEQ_EVENT_CLIENT_EXIT) {
            std::lock_guard<std::mutex> lock(exitsMutex_);
            if (event->type == SND_SEQ_EVENT_PORT_EXIT)
                exits_.ports.insert(addressKey(event->data.addr.client, event->data.addr.port));
            else
                exits_.clients.insert(event->data.addr.client);
        }
        ++generation_;
        layer_->setupMayHaveChanged();
        return;
    }
    // Sent to one of our virtual destinations' ports (by a subscriber or
    // directly), or to our own port by a source we listen to.
    MIDIEndpointRef endpoint = 0;
    if (event->dest.port != ownPort_) {
        endpoint = virtualDestinationAt(event->dest.port);
    } else {
        std::lock_guard<std::mutex> lock(listenMutex_);
        auto it = listening_.find(addressKey(event->source.client, event->source.port));
        if (it != listening_.end()) endpoint = it->second;
    }
    if (endpoint == 0) return;  // withdrawn, or a sender we do not listen to (any more)
    if (event->type == SND_SEQ_EVENT_SYSEX) {
        // A chunk of SysEx: its bytes are the MIDI bytes, with no limit on length.
        size_t length = event->data.ext.len;
        if (length > 0) deliver(endpoint, static_cast<const Byte*>(event->data.ext.ptr), length, list);
        return;
    }
    unsigned char bytes[16];
    long length = lib_->snd_midi_event_decode(decoder_, bytes, sizeof bytes, event);
    // Else not MIDI (-ENOENT): none of ours.
    if (length > 0) deliver(endpoint, bytes, size_t(length), list);
}

void AlsaBackend::deliver(MIDIEndpointRef endpoint, const Byte* data, size_t length, std::vector<Byte>& list) {
    // One packet list per event.
    PacketListWriter writer(list);
    writer.add(0, data, length);
    layer_->received(endpoint, writer.finish());
}

}  // namespace midiplatform::alsa
