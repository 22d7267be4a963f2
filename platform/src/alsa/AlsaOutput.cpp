// Output. Events are encoded from packet lists and written to a destination,
// paced to the room in the pools they land in, or to a card's cable.
#include "AlsaBackend.h"

#include "../Diagnostics.h"

#include <mach/mach_time.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace midiplatform::alsa {

namespace {

constexpr int kPoolMargin = 32;                        // The cells left for other senders.
constexpr auto kStallLimit = std::chrono::seconds(5);  // How long a receiver may read nothing.
constexpr auto kRoomPoll = std::chrono::microseconds(200);

// The cells of the receiving pool that one event takes. That is one for the
// event, and for variable-length data as many more as the data fills.
int cellsFor(const snd_seq_event_t& event) {
    if (!snd_seq_ev_is_variable(&event)) return 1;
    size_t length = event.data.ext.len;
    return 1 + int((length + sizeof(snd_seq_event_t) - 1) / sizeof(snd_seq_event_t));
}

}  // namespace

bool AlsaBackend::poolOf(int client, ClientPool& pool) const {
    // libasound asks only for its own client's pool, but the sequencer answers
    // for any client.
    std::memset(&pool, 0, sizeof pool);
    pool.client = client;
    return ioctl(pollFds_[0].fd, kGetClientPool, &pool) == 0;
}

AlsaBackend::Room AlsaBackend::receiversOf(uint32_t key) const {
    // A program's port lands events in its own input pool. A kernel port,
    // which has no input pool, either hands events to a card's driver or
    // passes them on to the programs subscribed to it, as Midi Through does.
    Room room;
    ClientPool pool;
    if (poolOf(clientOf(key), pool) && pool.input_pool > 0) {
        room.clients.push_back(clientOf(key));
        return room;
    }
    snd_seq_client_info_t* info = nullptr;
    if (lib_->snd_seq_client_info_malloc(&info) >= 0) {
        // This is a sound card's port. Its driver writes to a raw MIDI buffer
        // and drops, with no word to us, what does not fit.
        room.wire = lib_->snd_seq_get_any_client_info(seq_, clientOf(key), info) >= 0 &&
                    lib_->snd_seq_client_info_get_card(info) >= 0;
        lib_->snd_seq_client_info_free(info);
        if (room.wire) return room;
    }
    snd_seq_query_subscribe_t* query = nullptr;
    if (lib_->snd_seq_query_subscribe_malloc(&query) < 0) return room;
    snd_seq_addr_t root{};
    root.client = static_cast<unsigned char>(clientOf(key));
    root.port = static_cast<unsigned char>(portOf(key));
    lib_->snd_seq_query_subscribe_set_root(query, &root);
    lib_->snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
    lib_->snd_seq_query_subscribe_set_index(query, 0);
    while (lib_->snd_seq_query_port_subscribers(seq_, query) >= 0) {
        int subscriber = lib_->snd_seq_query_subscribe_get_addr(query)->client;
        if (poolOf(subscriber, pool) && pool.input_pool > 0 &&
            std::find(room.clients.begin(), room.clients.end(), subscriber) == room.clients.end())
            room.clients.push_back(subscriber);
        lib_->snd_seq_query_subscribe_set_index(query, lib_->snd_seq_query_subscribe_get_index(query) + 1);
    }
    lib_->snd_seq_query_subscribe_free(query);
    return room;
}

AlsaBackend::Room AlsaBackend::subscribersOf(int port) const {
    // The events of one of our ports land wherever each subscriber's events
    // land.
    Room room;
    snd_seq_query_subscribe_t* query = nullptr;
    if (lib_->snd_seq_query_subscribe_malloc(&query) < 0) return room;
    snd_seq_addr_t root{};
    root.client = static_cast<unsigned char>(ownClient_);
    root.port = static_cast<unsigned char>(port);
    lib_->snd_seq_query_subscribe_set_root(query, &root);
    lib_->snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
    lib_->snd_seq_query_subscribe_set_index(query, 0);
    while (lib_->snd_seq_query_port_subscribers(seq_, query) >= 0) {
        const snd_seq_addr_t* subscriber = lib_->snd_seq_query_subscribe_get_addr(query);
        Room theirs = receiversOf(addressKey(subscriber->client, subscriber->port));
        for (int client : theirs.clients)
            if (std::find(room.clients.begin(), room.clients.end(), client) == room.clients.end())
                room.clients.push_back(client);
        room.wire = room.wire || theirs.wire;
        lib_->snd_seq_query_subscribe_set_index(query, lib_->snd_seq_query_subscribe_get_index(query) + 1);
    }
    lib_->snd_seq_query_subscribe_free(query);
    return room;
}

std::string AlsaBackend::targetText(const Target& target) const {
    if (target.subscribers) return "the subscribers of " + addressText(addressKey(ownClient_, target.port));
    return addressText(target.key);
}

bool AlsaBackend::waitForRoom(Room& room, int cells, const Target& target) {
    if (room.clients.empty()) return true;
    if (room.known >= cells + kPoolMargin) {
        room.known -= cells;
        return true;
    }
    auto stallDeadline = Clock::now() + kStallLimit;
    int lastFree = -1;
    for (;;) {
        int freeCells = INT32_MAX;
        int need = cells + kPoolMargin;
        for (int client : room.clients) {
            ClientPool pool;
            if (!poolOf(client, pool)) continue;  // The client is gone, and its events go nowhere.
            freeCells = std::min(freeCells, pool.input_free);
            need = std::min(need, pool.input_pool);  // A small pool has to be empty.
        }
        if (freeCells >= need) {
            room.known = freeCells == INT32_MAX ? INT32_MAX / 2 : freeCells - cells;
            return true;
        }
        if (freeCells > lastFree) stallDeadline = Clock::now() + kStallLimit;
        lastFree = freeCells;
        if (Clock::now() >= stallDeadline) {
            midiplatform::report(Severity::Warning, name(), "sending to %s: a receiver read nothing for %d s",
                                 targetText(target).c_str(), int(kStallLimit.count()));
            return false;
        }
        std::this_thread::sleep_for(kRoomPoll);
    }
}

void AlsaBackend::paceToWire(Link& link, size_t bytes) {
    // A bucket that fills at cable speed and holds kWireBurst bytes.
    for (;;) {
        Clock::time_point now = Clock::now();
        double elapsed = std::chrono::duration<double>(now - link.wireTime).count();
        link.wireCredit = std::min(kWireBurst, link.wireCredit + elapsed * kWireBytesPerSecond);
        link.wireTime = now;
        if (link.wireCredit >= double(bytes)) {
            link.wireCredit -= double(bytes);
            return;
        }
        std::this_thread::sleep_for(
            std::chrono::duration<double>((double(bytes) - link.wireCredit) / kWireBytesPerSecond));
    }
}

bool AlsaBackend::write(snd_seq_event_t& event, const Target& target, Link& link, Room& room, MIDITimeStamp due) {
    snd_seq_ev_set_source(&event, target.port);
    if (target.subscribers)
        snd_seq_ev_set_subs(&event);
    else
        snd_seq_ev_set_dest(&event, clientOf(target.key), portOf(target.key));
    // An event for later waits in our queue, which the sequencer plays at its
    // time, with events of one time in the order sent. An event for now goes
    // direct, before those still waiting.
    int64_t at = static_cast<int64_t>(due) - queueToHost_.load();
    MIDITimeStamp now = mach_absolute_time();
    bool later = queue_ >= 0 && due > now && at > 0;
    // A virtual source's port keeps count of what it has waiting.
    if (target.subscribers) link.scheduled.erase(link.scheduled.begin(), link.scheduled.upper_bound(now));
    if (later) {
        snd_seq_real_time_t time{static_cast<unsigned int>(at / 1000000000),
                                 static_cast<unsigned int>(at % 1000000000)};
        snd_seq_ev_schedule_real(&event, queue_, 0, &time);
    } else {
        snd_seq_ev_set_direct(&event);
        if (room.wire) paceToWire(link, snd_seq_ev_is_variable(&event) ? event.data.ext.len : 3);
    }
    if (!waitForRoom(room, cellsFor(event), target)) return false;
    auto deadline = Clock::now() + kStallLimit;
    for (;;) {
        int result;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            result = lib_->snd_seq_event_output_direct(seq_, &event);
        }
        if (result >= 0) {
            if (later && target.subscribers) {
                try {
                    link.scheduled.insert(due);
                } catch (const std::bad_alloc&) {
                    // The event is not counted, so its port's close says a
                    // number too small.
                }
            }
            return true;
        }
        // A pool that filled after we looked did not take the event.
        if ((result == -EAGAIN || result == -ENOMEM) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            room.known = 0;
            continue;
        }
        report("snd_seq_event_output_direct to " + targetText(target), result);
        return false;
    }
}

AlsaBackend::Link& AlsaBackend::linkFor(uint32_t key) {
    std::lock_guard<std::mutex> lock(linksMutex_);
    auto& link = links_[key];
    if (!link) link = std::make_unique<Link>();
    return *link;
}

void AlsaBackend::send(MIDIEndpointRef, uintptr_t tag, const MIDIPacketList* list) {
    uint32_t key = uint32_t(tag & 0xFFFF);
    uint32_t serial = uint32_t(tag >> 16);
    Link& link = linkFor(key);
    std::lock_guard<std::mutex> lock(link.mutex);
    if (link.parser == nullptr) {
        int error = lib_->snd_midi_event_new(kSysExChunk, &link.parser);
        if (error < 0) {
            link.parser = nullptr;
            report("snd_midi_event_new", error);
            return;
        }
        link.serial = serial;
    } else if (link.serial != serial) {
        // Another port now has this address, so the old one's half message is forgotten.
        lib_->snd_midi_event_reset_encode(link.parser);
        link.serial = serial;
        link.subscribed = false;
    }
    if (!link.subscribed) {
        // Drivers act on a port only while someone is subscribed to it, since
        // a raw MIDI device is opened at the first subscription. So the first
        // send subscribes our port. The sequencer ends the subscription when
        // the port goes.
        int error = lib_->snd_seq_connect_to(seq_, ownPort_, clientOf(key), portOf(key));
        if (error < 0 && error != -EBUSY) report("snd_seq_connect_to " + addressText(key), error);
        link.subscribed = true;
    }
    Room room = receiversOf(key);
    encodeAndWrite(link, list, Target{ownPort_, key, false}, room);
}

void AlsaBackend::encodeAndWrite(Link& link, const MIDIPacketList* list, const Target& target, Room& room) {
    // The encoder keeps its state from one list to the next, so a message,
    // a SysEx above all, may span lists.
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        const unsigned char* data = packet->data;
        long left = packet->length;
        while (left > 0) {
            snd_seq_event_t event;
            snd_seq_ev_clear(&event);
            long used = lib_->snd_midi_event_encode(link.parser, data, left, &event);
            if (used <= 0) {
                report("snd_midi_event_encode for " + targetText(target), used < 0 ? int(used) : -EINVAL);
                lib_->snd_midi_event_reset_encode(link.parser);
                return;
            }
            data += used;
            left -= used;
            if (event.type == SND_SEQ_EVENT_NONE) continue;  // The message is not complete yet.
            MIDITimeStamp due;
            std::memcpy(&due, &packet->timeStamp, sizeof due);
            if (!write(event, target, link, room, due)) {
                lib_->snd_midi_event_reset_encode(link.parser);
                return;  // The failure was reported, and the rest of this list is dropped.
            }
        }
    }
}

}  // namespace midiplatform::alsa
