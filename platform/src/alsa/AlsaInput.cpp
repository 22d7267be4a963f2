// Input. Our port is subscribed to the sources someone listens to, and the
// input thread reads everything the sequencer sends us.
#include "AlsaBackend.h"

#include "../Diagnostics.h"
#include "../PacketLists.h"

#include <mach/mach_time.h>
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace midiplatform::alsa {

namespace {

// After a failed poll, the input thread tries again this much later.
constexpr int kPollRetryMs = 200;
// How often, at most, the input thread measures the queue's time against the
// host's again. They are two clocks of the kernel, which may drift apart by
// some parts in a million.
constexpr std::chrono::seconds kQueueRemeasure{2};
constexpr int kEchoesPerRound = 4;
// Our queue's tick rate on the high-resolution timer. At this rate, events
// for later go within a quarter of a millisecond of their time.
constexpr unsigned kQueueTicksPerSecond = 4000;

int64_t nanosOf(const snd_seq_real_time_t& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_nsec);
}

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
        // Busy means subscribed already, to a port that took the address of
        // one we listened to before the list caught up.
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

void AlsaBackend::startQueue() {
    int queue = lib_->snd_seq_alloc_named_queue(seq_, kClientName);
    if (queue < 0) {
        report("snd_seq_alloc_named_queue", queue);
        return;
    }
    if (!useHighResolutionTimer(queue))
        midiplatform::report(Severity::Detail, name(),
                             "no high-resolution timer (snd-hrtimer) for our queue: MIDI sent for later goes at "
                             "the system timer's ticks");
    int error = lib_->snd_seq_control_queue(seq_, queue, SND_SEQ_EVENT_START, 0, nullptr);
    if (error >= 0) error = lib_->snd_seq_drain_output(seq_);
    if (error < 0) {
        report("starting our queue", error);
        return;
    }
    queue_ = queue;
    measureQueueOffset();
}

bool AlsaBackend::useHighResolutionTimer(int queue) {
    snd_seq_queue_timer_t* timer = nullptr;
    snd_timer_id_t* id = nullptr;
    bool done = false;
    if (lib_->snd_seq_queue_timer_malloc(&timer) >= 0 && lib_->snd_timer_id_malloc(&id) >= 0 &&
        lib_->snd_seq_get_queue_timer(seq_, queue, timer) >= 0) {
        lib_->snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
        lib_->snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
        lib_->snd_timer_id_set_card(id, -1);
        lib_->snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
        lib_->snd_timer_id_set_subdevice(id, 0);
        lib_->snd_seq_queue_timer_set_type(timer, SND_SEQ_TIMER_ALSA);
        lib_->snd_seq_queue_timer_set_id(timer, id);
        lib_->snd_seq_queue_timer_set_resolution(timer, kQueueTicksPerSecond);
        done = lib_->snd_seq_set_queue_timer(seq_, queue, timer) >= 0;
    }
    if (id != nullptr) lib_->snd_timer_id_free(id);
    if (timer != nullptr) lib_->snd_seq_queue_timer_free(timer);
    return done;
}

void AlsaBackend::sendEchoes() {
    for (int i = 0; i < kEchoesPerRound; ++i) {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        event.type = SND_SEQ_EVENT_ECHO;
        snd_seq_ev_set_source(&event, ownPort_);
        snd_seq_ev_set_dest(&event, ownClient_, ownPort_);
        snd_seq_ev_set_direct(&event);
        uint64_t sent = mach_absolute_time();
        std::memcpy(event.data.raw8.d, &sent, sizeof sent);
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (lib_->snd_seq_event_output_direct(seq_, &event) < 0) return;
    }
    echoBest_ = INT64_MIN;
    echoesLeft_ = kEchoesPerRound;
}

void AlsaBackend::echoArrived(const snd_seq_event_t* event) {
    if ((event->flags & SND_SEQ_TIME_STAMP_MASK) != SND_SEQ_TIME_STAMP_REAL || event->queue != queue_ ||
        echoesLeft_ == 0)
        return;
    uint64_t sent;
    std::memcpy(&sent, event->data.raw8.d, sizeof sent);
    // The echo arrived after it was sent, so the largest difference of a
    // round is the one that lost the least on the way.
    int64_t offset = static_cast<int64_t>(sent) - nanosOf(event->time.time);
    if (offset > echoBest_) echoBest_ = offset;
    if (--echoesLeft_ == 0) queueToHost_.store(echoBest_);
}

void AlsaBackend::stampPort(int port) {
    // Every event that reaches the port gets the queue's real time, which is
    // when it arrived, not when our thread came to read it.
    if (queue_ < 0) return;
    snd_seq_port_info_t* info = nullptr;
    if (lib_->snd_seq_port_info_malloc(&info) < 0) return;
    int error = lib_->snd_seq_get_port_info(seq_, port, info);
    if (error >= 0) {
        lib_->snd_seq_port_info_set_timestamping(info, 1);
        lib_->snd_seq_port_info_set_timestamp_real(info, 1);
        lib_->snd_seq_port_info_set_timestamp_queue(info, queue_);
        error = lib_->snd_seq_set_port_info(seq_, port, info);
    }
    if (error < 0) report("turning on time stamps of our port", error);
    lib_->snd_seq_port_info_free(info);
}

void AlsaBackend::measureQueueOffset() {
    if (queue_ < 0) return;
    snd_seq_queue_status_t* status = nullptr;
    if (lib_->snd_seq_queue_status_malloc(&status) < 0) return;
    // The offset comes from the closest of a few readings between two of the
    // host clock.
    int64_t best = INT64_MAX;
    for (int i = 0; i < 4; ++i) {
        uint64_t before = mach_absolute_time();
        int error = lib_->snd_seq_get_queue_status(seq_, queue_, status);
        uint64_t after = mach_absolute_time();
        if (error < 0) break;
        int64_t took = static_cast<int64_t>(after - before);
        if (took < best) {
            best = took;
            int64_t queueNanos = nanosOf(*lib_->snd_seq_queue_status_get_real_time(status));
            queueToHost_.store(static_cast<int64_t>(before + (after - before) / 2) - queueNanos);
        }
    }
    lib_->snd_seq_queue_status_free(status);
}

MIDITimeStamp AlsaBackend::arrivalTime(const snd_seq_event_t* event) const {
    if (queue_ < 0 || event->queue != queue_ || (event->flags & SND_SEQ_TIME_STAMP_MASK) != SND_SEQ_TIME_STAMP_REAL)
        return 0;  // The read callback takes its own time.
    int64_t host = nanosOf(event->time.time) + queueToHost_.load();
    return host > 0 ? static_cast<MIDITimeStamp>(host) : 0;
}

void AlsaBackend::inputLoop() {
    pthread_setname_np(pthread_self(), "tessmidi alsa");
    std::vector<Byte> list;  // It is reused for every packet list handed to the layer.
    // The thread polls the sequencer's descriptors and the event that a stop
    // writes. It sleeps until one of them has something, however long that is.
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
        // The thread sleeps while nothing comes, so the clocks are measured
        // again on a wake once the last round is old enough.
        if (queue_ >= 0 && Clock::now() - queueMeasured_ >= kQueueRemeasure) {
            queueMeasured_ = Clock::now();
            sendEchoes();
        }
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
    if (event->type == SND_SEQ_EVENT_ECHO && event->source.client == ownClient_) {
        echoArrived(event);
        return;
    }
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
    // The event was sent to one of our virtual destinations' ports, by a
    // subscriber or directly, or to our own port by a source we listen to.
    MIDIEndpointRef endpoint = 0;
    if (event->dest.port != ownPort_) {
        endpoint = virtualDestinationAt(event->dest.port);
    } else {
        std::lock_guard<std::mutex> lock(listenMutex_);
        auto it = listening_.find(addressKey(event->source.client, event->source.port));
        if (it != listening_.end()) endpoint = it->second;
    }
    if (endpoint == 0) return;  // Withdrawn, or a sender we do not listen to (any more).
    if (event->type == SND_SEQ_EVENT_SYSEX) {
        // In a chunk of SysEx the bytes are the MIDI bytes, with no limit on length.
        size_t length = event->data.ext.len;
        if (length > 0)
            deliver(endpoint, static_cast<const Byte*>(event->data.ext.ptr), length, list, arrivalTime(event));
        return;
    }
    unsigned char bytes[16];
    long length = lib_->snd_midi_event_decode(decoder_, bytes, sizeof bytes, event);
    // Otherwise it is not MIDI (-ENOENT), and none of ours.
    if (length > 0) deliver(endpoint, bytes, size_t(length), list, arrivalTime(event));
}

void AlsaBackend::deliver(MIDIEndpointRef endpoint, const Byte* data, size_t length, std::vector<Byte>& list,
                          MIDITimeStamp time) {
    // One packet list per event.
    PacketListWriter writer(list);
    writer.add(time, data, length);
    layer_->received(endpoint, writer.finish());
}

}  // namespace midiplatform::alsa
