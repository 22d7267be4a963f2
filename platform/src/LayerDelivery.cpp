// The layer's delivery. It carries what clients send, to a backend or to a
// virtual destination's sink, and what backends and virtual sources receive,
// fanned out to the sinks of the connected input ports. It keeps each sink's
// backlog and the senders that wait for room in it, and the spare buffers
// that batches reuse. It runs the delivery thread that paces every sink and
// calls its read callback. Layer.h tells the threads and locks.
#include "Layer.h"

#include "Backend.h"
#include "FaultInjection.h"
#include "HeldInput.h"
#include "PacketLists.h"

#include <mach/mach_time.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <new>

// The JNI library defines this for its read callback (native/XMMidiTransmitter.h).
// It is absent (null) where the layer is linked without it, as in its own tests.
bool inputQueueHasRoom(MIDIReadProc readProc, void* refCon) __attribute__((weak));
// Whether the callback is the library's own and its queue has room now, so
// that a backend's thread may hand it a list at once. Like the one above, it
// is weak and may be absent.
bool inputQueueTakesListNow(MIDIReadProc readProc, void* refCon) __attribute__((weak));
// This is the library's too. The delivery thread calls it right before the
// list that follows a loss, so that its read callback marks the gap in the
// stream.
void inputLostBefore(MIDIReadProc readProc, void* refCon) __attribute__((weak));

namespace midiplatform {

namespace {

// Retained buffers are reused by later batches; a huge one is given back to
// the heap instead of being hoarded.
constexpr size_t kSpareLimit = 64;
constexpr size_t kSpareCapacityLimit = 2 * kJoinLimit;

// The steady clock of the delivery thread's waits, at a host time. Both
// count nanoseconds of CLOCK_MONOTONIC here.
Clock::time_point clockAt(MIDITimeStamp host) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(host)));
}

MIDITimeStamp stampOf(const MIDIPacket* packet) {
    MIDITimeStamp time;
    std::memcpy(&time, &packet->timeStamp, sizeof time);
    return time;
}

}  // namespace

OSStatus Layer::send(MIDIPortRef portRef, MIDIEndpointRef destinationRef, const MIDIPacketList* list) {
    ensureStarted();
    if (list == nullptr) return kParamErr;
    Backend* backend = nullptr;
    uintptr_t tag = 0;
    ObjectPtr port;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const ObjectPtr& found = find(portRef, Kind::OutputPort);
        if (!found) return kMIDIInvalidPort;
        Object* destination = find(destinationRef, Kind::Endpoint).get();
        if (!destination || destination->endpointKind != EndpointKind::Destination) return kMIDIUnknownEndpoint;
        if (list->numPackets == 0) return noErr;
        if (destination->backend == nullptr) {
            // The wait lets go of the lock, and the destination may be
            // disposed of meanwhile, so this holds its sink, not the object.
            std::shared_ptr<Sink> sink = destination->sink;
            if (deliverNowLocked(lock, sink, list, nullptr, true)) return noErr;
            waitForRoomLocked(lock, sink);
            enqueueLocked(sink, list, packetListSize(list), nullptr, true);
            return noErr;
        }
        backend = destination->backend;
        tag = destination->tag;
        if (!backend->wantsDestinationUnused()) {
            lock.unlock();
            backend->send(destinationRef, tag, list);
            return noErr;
        }
        // This is held while the backend sends, since the port may be disposed
        // of meanwhile.
        port = found;
        // Which destinations the port used, so that a backend may let go of
        // what it keeps for one once no port of ours sends there.
        auto& sentTo = port->sentTo;
        if (std::find(sentTo.begin(), sentTo.end(), destinationRef) == sentTo.end()) {
            sentTo.erase(std::remove_if(sentTo.begin(), sentTo.end(),
                                        [this](MIDIEndpointRef ref) { return !find(ref, Kind::Endpoint); }),
                         sentTo.end());
            sentTo.push_back(destinationRef);
        }
        ++port->sending;
    }
    try {
        backend->send(destinationRef, tag, list);
    } catch (...) {
        finishSend(*port);
        throw;
    }
    finishSend(*port);
    return noErr;
}

void Layer::finishSend(Object& port) {
    // Only the last send of a port disposed of meanwhile takes the lock. If
    // it and the disposal each see the other, both look; the second finds
    // nothing left to let go of.
    if (port.sending.fetch_sub(1) != 1 || !port.disposed.load()) return;
    std::vector<UnusedDestination> unused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unusedDestinationsLocked(port, unused);
    }
    releaseDestinations(unused);
}

void Layer::received(MIDIEndpointRef endpointRef, const MIDIPacketList* list) {
    if (list == nullptr || list->numPackets == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    Object* endpoint = find(endpointRef, Kind::Endpoint).get();
    if (endpoint == nullptr) return;
    if (endpoint->endpointKind == EndpointKind::Source) {
        fanOut(lock, *endpoint, list);
        return;
    }
    if (!endpoint->sink) return;  // Nothing arrives at a backend's destination.
    // The list came to a virtual destination's port, whose peers cannot wait.
    // Its lists are always delivered, and only a backlog beyond the limit
    // holds up the backend's thread, so that a flood does not fill memory.
    std::shared_ptr<Sink> sink = endpoint->sink;
    if (deliverNowLocked(lock, sink, list, nullptr, false)) return;
    waitForRoomLocked(lock, sink);
    enqueueLocked(sink, list, packetListSize(list), nullptr, false);
}

OSStatus Layer::receivedFromVirtualSource(MIDIEndpointRef sourceRef, const MIDIPacketList* list) {
    ensureStarted();
    if (list == nullptr) return kParamErr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Object* source = find(sourceRef, Kind::Endpoint).get();
        if (!source || source->endpointKind != EndpointKind::Source || source->backend != nullptr)
            return kMIDIUnknownEndpoint;
        if (list->numPackets == 0) return noErr;
        fanOut(lock, *source, list);
    }
    // Then the list goes out of the ports that other programs read. A backend
    // that did not publish this source, or no longer does, ignores it.
    for (auto& backend : backends_) backend->sendFromVirtual(sourceRef, list);
    return noErr;
}

void Layer::holdInputFor(Backend* backend) {
    std::lock_guard<std::mutex> lock(holdersMutex_);
    holders_.push_back(backend);
}

void Layer::releaseHeldInput(Backend* backend) {
    std::lock_guard<std::mutex> lock(holdersMutex_);
    holders_.erase(std::remove(holders_.begin(), holders_.end(), backend), holders_.end());
}

void Layer::deliverHeldInput() {
    // This starts nothing, since before the layer has started no backend
    // holds input.
    std::lock_guard<std::mutex> lock(holdersMutex_);
    for (Backend* backend : holders_) backend->deliverHeldInput();
}

void deliverHeldInput() { Layer::instance().deliverHeldInput(); }

void Layer::inputLost(MIDIEndpointRef sourceRef) {
    std::lock_guard<std::mutex> lock(mutex_);
    Object* source = find(sourceRef, Kind::Endpoint).get();
    if (source == nullptr || source->endpointKind != EndpointKind::Source) return;
    for (const auto& connection : source->connections)
        if (connection.sink) connection.sink->lossPending = true;
}

void Layer::fanOut(std::unique_lock<std::mutex>& lock, const Object& source, const MIDIPacketList* list) {
    if (source.connections.empty()) return;
    size_t size = packetListSize(list);
    bool senderWaits = source.backend == nullptr || source.backend->sendersCanWait();
    bool behind = std::any_of(source.connections.begin(), source.connections.end(),
                              [](const Connection& c) { return c.sink->pendingBytes >= kBacklogLimit; });
    if (!behind) {
        if (source.connections.size() == 1) {
            // This is the way of a source's input to an input device. It makes
            // no hop through the delivery thread when that would deliver at
            // once. A sender that can wait needs the hop only while the
            // consumer is full. (`source` may change while the callback runs,
            // so it is not touched after.)
            const Connection& only = source.connections.front();
            std::shared_ptr<Sink> sink = only.sink;
            void* connRefCon = only.connRefCon;
            if (!deliverNowLocked(lock, sink, list, connRefCon, senderWaits))
                enqueueLocked(sink, list, size, connRefCon, senderWaits);
            return;
        }
        for (const auto& connection : source.connections)
            enqueueLocked(connection.sink, list, size, connection.connRefCon, senderWaits);
        return;
    }
    // Waiting lets go of the lock, and meanwhile the connections may change
    // or the source may go. So the list serves the connections there were
    // when it arrived, and `source` is not touched after this copy.
    std::vector<Connection> connections = source.connections;
    for (const auto& connection : connections) {
        waitForRoomLocked(lock, connection.sink);
        enqueueLocked(connection.sink, list, size, connection.connRefCon, senderWaits);
    }
}

void Layer::waitForRoomLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sink>& sink) {
    // The delivery thread makes the room, so it never waits, since a callback
    // may send. Without a delivery thread there is nobody to wait for.
    if (deliveryThreadId_ == std::thread::id() || std::this_thread::get_id() == deliveryThreadId_) return;
    drained_.wait(lock, [&] { return sink->disposed || sink->pendingBytes < kBacklogLimit; });
}

std::vector<Byte> Layer::takeSpareLocked() {
    if (spare_.empty()) return std::vector<Byte>();
    std::vector<Byte> bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
}

void Layer::giveSpareLocked(std::vector<Byte>&& bytes) {
    if (spare_.size() >= kSpareLimit || bytes.capacity() > kSpareCapacityLimit) return;
    bytes.clear();
    spare_.push_back(std::move(bytes));
}

void Layer::enqueueLocked(const std::shared_ptr<Sink>& sink, const MIDIPacketList* list, size_t listBytes,
                          void* connRefCon, bool senderWaits) {
    if (!sink || sink->disposed || list->numPackets == 0) return;
    const Byte* packets = reinterpret_cast<const Byte*>(&list->packet[0]);
    size_t packetBytes = listBytes - kMIDIPacketListHeaderSize;
    bool hadPending = !sink->pending.empty();
    MIDITimeStamp firstTimed = sink->timed.empty() ? UINT64_MAX : sink->timed.begin()->first;
    // Timed packets that are due go ahead of what comes now.
    MIDITimeStamp now = mach_absolute_time();
    releaseDueLocked(*sink, now);
    if (!senderWaits) {
        if (appendLocked(*sink, packets, packetBytes, list->numPackets, connRefCon, false))
            scheduleLocked(sink, hadPending, firstTimed);
        return;
    }
    // The sender is in this process, so packets without a time get the time
    // of the send, and those due later wait for their time.
    bool later = false;
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) {
        later |= stampOf(packet) > now;
        packet = MIDIPacketNext(packet);
    }
    if (!later) {
        if (!appendLocked(*sink, packets, packetBytes, list->numPackets, connRefCon, true)) return;
        // The copy gets the stamps. It is the packets appended last, at the end
        // of the last batch.
        Batch& batch = sink->pending.back();
        size_t at = batch.bytes.size() - packetBytes;
        while (at < batch.bytes.size()) {
            MIDIPacket* copied = reinterpret_cast<MIDIPacket*>(batch.bytes.data() + at);
            if (stampOf(copied) == 0) std::memcpy(&copied->timeStamp, &now, sizeof now);
            at += kMIDIPacketHeaderSize + copied->length;
        }
        scheduleLocked(sink, hadPending, firstTimed);
        return;
    }
    packet = &list->packet[0];
    try {
        for (UInt32 i = 0; i < list->numPackets; ++i) {
            MIDITimeStamp time = stampOf(packet);
            size_t size = kMIDIPacketHeaderSize + packet->length;
            const Byte* bytes = reinterpret_cast<const Byte*>(packet);
            if (time > now) {
                Sink::Timed timed;
                timed.packet.assign(bytes, bytes + size);
                timed.connRefCon = connRefCon;
                // It goes after those of the same time, in the order of sending.
                sink->timed.emplace_hint(sink->timed.upper_bound(time), time, std::move(timed));
            } else {
                if (!appendLocked(*sink, bytes, size, 1, connRefCon, true)) break;
                Batch& batch = sink->pending.back();
                MIDIPacket* copied = reinterpret_cast<MIDIPacket*>(batch.bytes.data() + batch.bytes.size() - size);
                if (time == 0) std::memcpy(&copied->timeStamp, &now, sizeof now);
            }
            packet = MIDIPacketNext(packet);
        }
    } catch (const std::bad_alloc&) {
        // Without memory for a copy the rest of this list is lost for this
        // sink, and the next packets that are copied carry the news of the gap.
        sink->lossPending = true;
    }
    scheduleLocked(sink, hadPending, firstTimed);
}

bool Layer::appendLocked(Sink& sink, const Byte* packets, size_t packetBytes, UInt32 count, void* connRefCon,
                         bool senderWaits) {
    auto& pending = sink.pending;
    try {
        bool joinable = !sink.lossPending && !pending.empty() && pending.back().connRefCon == connRefCon &&
                        pending.back().senderWaits == senderWaits &&
                        pending.back().bytes.size() + packetBytes <= kJoinLimit;
        if (!joinable) {
            Batch batch;
            batch.bytes = takeSpareLocked();
            batch.bytes.resize(kMIDIPacketListHeaderSize);
            batch.connRefCon = connRefCon;
            batch.senderWaits = senderWaits;
            batch.lostBefore = sink.lossPending;
            pending.push_back(std::move(batch));
        }
        Batch& batch = pending.back();
        if (injectedFailure(FaultSite::Copy)) throw std::bad_alloc();
        batch.bytes.insert(batch.bytes.end(), packets, packets + packetBytes);
        batch.packets += count;
        batch.lists += 1;
        sink.pendingBytes += packetBytes + (joinable ? 0 : kMIDIPacketListHeaderSize);
        sink.lossPending = false;
    } catch (const std::bad_alloc&) {
        // Without memory for a copy these packets are lost for this sink, and
        // so is a batch begun for them, which must not reach the sink empty. The
        // next packets that are copied carry the news of the gap.
        if (!pending.empty() && pending.back().packets == 0) pending.pop_back();
        sink.lossPending = true;
        return false;
    }
    return true;
}

void Layer::scheduleLocked(const std::shared_ptr<Sink>& sink, bool hadPending, MIDITimeStamp firstTimed) {
    if (sink->pending.empty() && sink->timed.empty()) return;
    if (!sink->scheduled) {
        sink->scheduled = true;
        ready_.push_back(sink);
        work_.notify_one();
        return;
    }
    // The sink is in ready_ already, and the delivery thread may sleep until
    // a time that is now too late. That happens for the first list to wait,
    // or for an earlier timed one.
    if ((!hadPending && !sink->pending.empty()) || (!sink->timed.empty() && sink->timed.begin()->first < firstTimed))
        work_.notify_one();
}

void Layer::releaseDueLocked(Sink& sink, MIDITimeStamp now) {
    while (!sink.timed.empty() && sink.timed.begin()->first <= now) {
        auto first = sink.timed.begin();
        const std::vector<Byte>& packet = first->second.packet;
        appendLocked(sink, packet.data(), packet.size(), 1, first->second.connRefCon, true);
        sink.timed.erase(first);
    }
}

bool Layer::deliverNowLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sink>& sink,
                             const MIDIPacketList* list, void* connRefCon, bool senderWaits) {
    // A loss not yet marked goes the delivery thread's way, which tells the
    // library of the gap before the list that follows it.
    if (!sink || sink->disposed || sink->lossPending || !sink->pending.empty() || delivering_ == sink ||
        sink->directOn != std::thread::id() || std::this_thread::get_id() == deliveryThreadId_)
        return false;
    if (inputQueueTakesListNow == nullptr || !inputQueueTakesListNow(sink->readProc, sink->refCon)) return false;
    // A failed copy that a test has armed needs the copy, so the list takes the way through it.
    if (failureArmed(FaultSite::Copy)) return false;
    Clock::time_point now = Clock::now();
    if (now < sink->lastDelivery + sink->interval) return false;  // Paced, so the delivery thread joins what comes.
    // A timed packet that is due goes first, through the delivery thread, and
    // a packet due later waits in the sink.
    MIDITimeStamp hostNow = mach_absolute_time();
    if (!sink->timed.empty() && sink->timed.begin()->first <= hostNow) return false;
    if (senderWaits) {
        const MIDIPacket* packet = &list->packet[0];
        for (UInt32 i = 0; i < list->numPackets; ++i) {
            if (stampOf(packet) > hostNow) return false;
            packet = MIDIPacketNext(packet);
        }
    }
    try {
        deliveringDirectly_.push_back(sink);
    } catch (const std::bad_alloc&) {
        return false;  // The way through the delivery thread copes, or loses this list alone.
    }
    sink->lastDelivery = now;
    sink->interval = kPacingInterval;
    sink->directOn = std::this_thread::get_id();
    lock.unlock();

    sink->readProc(list, sink->refCon, connRefCon);

    lock.lock();
    sink->directOn = std::thread::id();
    deliveringDirectly_.erase(std::find(deliveringDirectly_.begin(), deliveringDirectly_.end(), sink));
    delivered_.notify_all();
    // Lists that came meanwhile are the delivery thread's, which skipped
    // the sink while this callback ran, and so are timed packets.
    if (!sink->pending.empty() || !sink->timed.empty()) {
        if (!sink->scheduled) {
            sink->scheduled = true;
            ready_.push_back(sink);
        }
        work_.notify_one();
    }
    return true;
}

bool Layer::holdBackLocked(Sink& sink, Clock::time_point now) {
    if (!sink.pending.front().senderWaits || inputQueueHasRoom == nullptr ||
        inputQueueHasRoom(sink.readProc, sink.refCon)) {
        sink.consumerFull = false;
        sink.recheckDelay = kPacingInterval;
        return false;
    }
    if (!sink.consumerFull) {
        sink.consumerFull = true;
        sink.fullSince = now;
    } else if (now - sink.fullSince >= kConsumerPatience) {
        return false;  // The consumer is stuck, and its queue's overflow warnings will tell.
    }
    sink.recheckAt = now + sink.recheckDelay;
    sink.recheckDelay = std::min<Clock::duration>(sink.recheckDelay * 2, kLongestRoomRecheck);
    return true;
}

void Layer::deliveryLoop() {
    pthread_setname_np(pthread_self(), "tessmidi layer");
    // Pacing waits are a few tens of microseconds, so the kernel is asked not
    // to round them up to its default 50 µs slack.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (ready_.empty()) {
            work_.wait(lock);
            continue;
        }
        Clock::time_point now = Clock::now();
        MIDITimeStamp hostNow = mach_absolute_time();
        Clock::time_point earliest = Clock::time_point::max();
        std::shared_ptr<Sink> sink;
        for (auto it = ready_.begin(); it != ready_.end();) {
            auto& candidate = *it;
            if (!candidate->disposed) releaseDueLocked(*candidate, hostNow);
            if (candidate->disposed || (candidate->pending.empty() && candidate->timed.empty())) {
                candidate->scheduled = false;
                it = ready_.erase(it);
                continue;
            }
            if (candidate->pending.empty()) {
                // Only packets due later are left, so the thread looks again at
                // the first one's time. It does so also while the sink's
                // callback runs elsewhere, because that thread wakes us for
                // lists, not for timed packets.
                earliest = std::min(earliest, clockAt(candidate->timed.begin()->first));
                ++it;
                continue;
            }
            if (candidate->directOn != std::thread::id()) {
                ++it;  // Its callback runs elsewhere now, and that thread wakes us when it returns.
                continue;
            }
            Clock::time_point due = std::max(candidate->lastDelivery + candidate->interval, candidate->recheckAt);
            if (due <= now) {
                sink = candidate;
                ready_.erase(it);
                break;
            }
            earliest = std::min(earliest, due);
            ++it;
        }
        if (!sink) {
            if (earliest != Clock::time_point::max())
                work_.wait_until(lock, earliest);
            else if (!ready_.empty())
                work_.wait(lock);
            continue;
        }
        if (holdBackLocked(*sink, now)) {
            ready_.push_back(sink);
            continue;
        }
        Batch batch = std::move(sink->pending.front());
        sink->pending.pop_front();
        sink->pendingBytes -= batch.bytes.size();
        drained_.notify_all();
        if (sink->pending.empty() && sink->timed.empty())
            sink->scheduled = false;
        else
            ready_.push_back(sink);
        sink->lastDelivery = now;
        // A backlog beyond the join limit is caught up at the shortest
        // interval, and a lone list means the sender is not outpacing us.
        if (batch.lists > 1 && sink->pending.empty())
            sink->interval = std::min<Clock::duration>(sink->interval * 2, kLongestPacingInterval);
        else
            sink->interval = kPacingInterval;
        delivering_ = sink;
        bool late = injectedFailure(FaultSite::LateCallback);
        if (late) {
            sink->heldPastDispose = true;
            delivered_.notify_all();
        }
        lock.unlock();
        if (late) heldUntilReleased(FaultSite::LateCallback);

        UInt32 packets = batch.packets;
        std::memcpy(batch.bytes.data(), &packets, sizeof packets);
        if (batch.lostBefore && inputLostBefore != nullptr) inputLostBefore(sink->readProc, sink->refCon);
        sink->readProc(reinterpret_cast<const MIDIPacketList*>(batch.bytes.data()), sink->refCon, batch.connRefCon);

        lock.lock();
        delivering_.reset();
        delivered_.notify_all();
        giveSpareLocked(std::move(batch.bytes));
    }
}

}  // namespace midiplatform
