// Links: our ports, each connected to one JACK port of another client (ours
// on the first client for input, on the second for output), and sending,
// which fills an output link's ring for the process thread.
#include "JackBackend.h"

#include "../Diagnostics.h"

#include "PortNames.h"
#include "RingRecords.h"

#include <mach/mach_time.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace midiplatform::jack {

namespace {

// A sender whose ring stays full this long gives up and says so.
constexpr std::chrono::seconds kSendStall{2};

}  // namespace

void JackBackend::waitForCycleEnd(const std::atomic<uint64_t>& cycles) {
    // A cycle that began before the port was withdrawn ends before the
    // counter moves twice.
    uint64_t start = cycles.load();
    Clock::time_point deadline = waitDeadlineLocked(kCycleWait);
    while (cycles.load() < start + 2 && !serverGone_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (cycles.load() == start && Clock::now() >= deadline) sawNoCycleLocked();
}

void JackBackend::waitUntilConnected(jack_port_t* port) {
    // jack_connect returns before the server's process graph has the new
    // connection: events written to the port in the cycles until then would
    // reach nobody. The graph that clients read shows it first; PipeWire
    // shows it a little before its cycles carry it (an event written in the
    // very next cycle was seen lost), so a few cycles more must pass.
    Clock::time_point deadline = waitDeadlineLocked(kCycleWait);
    while (jack_.jack_port_connected(port) <= 0 && !serverGone_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    uint64_t shown = outCycles_.load();
    deadline = waitDeadlineLocked(kCycleWait);
    while (outCycles_.load() < shown + kConnectionSettleCycles && !serverGone_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

bool JackBackend::openInputLinkLocked(Endpoint& endpoint) {
    int free = freeLinkLocked(inputLinks_);
    if (free < 0) {
        report(Severity::Warning, name(), "cannot listen to %s: already %zu JACK sources open",
               endpoint.portName.c_str(), kMaxLinks);
        return false;
    }
    size_t index = static_cast<size_t>(free);
    jack_port_t* port = registerPort(client_, linkPortName(true, index), JackPortIsInput);
    if (port == nullptr) return false;
    InputLink& link = inputLinks_[index];
    link.used = true;
    link.source = endpoint.ref;
    link.port.store(port);
    endpoint.link = static_cast<int>(index);
    connect(client_, endpoint.portName, jack_.jack_port_name(port));
    wakeReader();
    return true;
}

void JackBackend::closeInputLinkLocked(Endpoint& endpoint) {
    closeInputLinkLocked(endpoint.link);
    endpoint.link = -1;
}

void JackBackend::closeInputLinkLocked(int index) {
    InputLink& link = inputLinks_[static_cast<size_t>(index)];
    jack_port_t* port = link.port.exchange(nullptr);
    waitForCycleEnd(cycles_);
    if (port != nullptr) unregisterPort(client_, port);
    link.source = 0;
    link.used = false;
}

bool JackBackend::openOutputLinkLocked(Endpoint& endpoint, uintptr_t tag) {
    int free = freeLinkLocked(outputLinks_);
    if (free < 0) {
        report(Severity::Warning, name(), "cannot send to %s: already %zu JACK destinations open",
               endpoint.portName.c_str(), kMaxLinks);
        return false;
    }
    size_t index = static_cast<size_t>(free);
    OutputLink& link = outputLinks_[index];
    if (!makeRings(link)) return false;
    {
        std::lock_guard<std::mutex> sendLock(link.sendMutex);
        link.destination = tag;
        link.portName = endpoint.portName;
        link.splitter.reset();
    }
    // The first send returns once its events are in the ring: the port is
    // made, connected and waited for on the linker thread, and the process
    // thread takes the ring from the first cycle that the connection carries.
    link.used = true;
    link.opening = true;
    ++link.openings;
    endpoint.link = static_cast<int>(index);
    requestOpeningLocked(index);
    return true;
}

void JackBackend::requestOpeningLocked(size_t index) {
    if (!linkerStarted_) {
        try {
            std::thread(&JackBackend::linkerLoop, this).detach();
            linkerStarted_ = true;
        } catch (...) {
            // No thread: the sender waits for the connection, as it would
            // for its port's registration.
            finishOpeningLocked(index);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> jobsLock(linkerMutex_);
        linkerJobs_.emplace_back(index, outputLinks_[index].openings);
    }
    linkerWake_.notify_one();
}

jack_port_t* JackBackend::registerOutputPortLocked(size_t index) {
    OutputLink& link = outputLinks_[index];
    // The output client runs its cycles from its first port on.
    jack_port_t* port =
        activateOutputLocked() ? registerPort(outClient_, linkPortName(false, index), JackPortIsOutput) : nullptr;
    if (port == nullptr) {
        // Nothing of it can go: said with its count, and the link closes, so
        // that the next send tries again.
        if (size_t unsent = queuedBytes(link))
            report(Severity::Warning, name(), "%zu bytes for %s not sent: no JACK port could be made for them", unsent,
                   link.portName.c_str());
        for (auto& [tag, endpoint] : endpoints_)
            if (endpoint.link == static_cast<int>(index) && endpoint.kind == EndpointKind::Destination)
                endpoint.link = -1;
        closeOutputLinkLocked(static_cast<int>(index));
        return nullptr;
    }
    link.port.store(port);
    if (!connect(outClient_, jack_.jack_port_name(port), link.portName)) {
        // What waited for the connection cannot go; the port takes what is
        // sent from now on, as a port that others may still connect.
        if (size_t unsent = queuedBytes(link)) {
            report(Severity::Warning, name(), "%zu bytes for %s not sent: the connection to it could not be made",
                   unsent, link.portName.c_str());
            std::lock_guard<std::mutex> sendLock(link.sendMutex);
            resetRings(link);
        }
        link.opening = false;
        link.ready.store(true);
        return nullptr;
    }
    return port;
}

void JackBackend::finishOpeningLocked(size_t index) {
    OutputLink& link = outputLinks_[index];
    if (!link.opening.load() || client_ == nullptr) return;
    ++link.openings;  // the linker's job for it is done
    jack_port_t* port = link.port.load();
    if (port == nullptr && (port = registerOutputPortLocked(index)) == nullptr) return;
    waitUntilConnected(port);
    link.opening = false;
    link.ready.store(true);
}

void JackBackend::linkerLoop() {
    pthread_setname_np(pthread_self(), "tessmidi link");
    for (;;) {
        std::pair<size_t, uint64_t> job;
        {
            std::unique_lock<std::mutex> jobsLock(linkerMutex_);
            linkerWake_.wait(jobsLock, [this] { return !linkerJobs_.empty(); });
            job = linkerJobs_.front();
            linkerJobs_.erase(linkerJobs_.begin());
        }
        // Named apart, not as a structured binding, so that the lambda below may capture them.
        size_t index = job.first;
        uint64_t opening = job.second;
        OutputLink& link = outputLinks_[index];
        // Closed, or finished by a drain, since it was asked for.
        auto current = [&] { return link.opening.load() && link.openings == opening && client_ != nullptr; };
        jack_port_t* port = nullptr;
        {
            std::lock_guard<std::timed_mutex> lock(mutex_);
            if (!current()) continue;
            if ((port = registerOutputPortLocked(index)) == nullptr) continue;
        }
        // jack_connect returns before the server's process graph has the
        // connection: events written in the cycles until then would reach
        // nobody. The graph that clients read shows it first; PipeWire shows
        // it a little before its cycles carry it, so a few cycles more must
        // pass. The lock is taken for each look only, so that senders are
        // not held up, and so that the port stays while it is looked at.
        Clock::time_point deadline = Clock::now() + kCycleWait;
        bool gone = false;
        for (;;) {
            {
                std::lock_guard<std::timed_mutex> lock(mutex_);
                if (!current()) {
                    gone = true;
                    break;
                }
                if (jack_.jack_port_connected(port) > 0 || serverGone_.load() || Clock::now() >= deadline) break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (gone) continue;
        uint64_t shown = outCycles_.load();
        deadline = Clock::now() + kCycleWait;
        while (outCycles_.load() < shown + kConnectionSettleCycles && !serverGone_.load() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::lock_guard<std::timed_mutex> lock(mutex_);
        if (!current()) continue;
        link.opening = false;
        link.ready.store(true);
    }
}

void JackBackend::closeOutputLinkLocked(Endpoint& endpoint) {
    if (endpoint.link < 0) return;  // closed already, when its port could not be made
    closeOutputLinkLocked(endpoint.link);
    endpoint.link = -1;
}

void JackBackend::closeOutputLinkLocked(int index) {
    OutputLink& link = outputLinks_[static_cast<size_t>(index)];
    link.ready = false;
    link.opening = false;
    ++link.openings;
    jack_port_t* port = link.port.exchange(nullptr);
    waitForCycleEnd(outCycles_);
    {
        // A sender still filling the ring sees the port gone and stops.
        std::lock_guard<std::mutex> sendLock(link.sendMutex);
        link.destination = 0;
        link.splitter.reset();
        resetRings(link);
    }
    link.flushTimed.store(false);
    if (port != nullptr) unregisterPort(outClient_, port);
    link.used = false;
}

bool JackBackend::makeRings(OutputLink& link) {
    if (link.ring == nullptr) link.ring = jack_.jack_ringbuffer_create(kOutputRingBytes);
    if (link.timedRing == nullptr) link.timedRing = jack_.jack_ringbuffer_create(kOutputRingBytes);
    return link.ring != nullptr && link.timedRing != nullptr;
}

bool JackBackend::ringsHoldAny(const OutputLink& link) const {
    return (link.ring != nullptr && jack_.jack_ringbuffer_read_space(link.ring) > 0) ||
           (link.timedRing != nullptr && jack_.jack_ringbuffer_read_space(link.timedRing) > 0);
}

void JackBackend::resetRings(OutputLink& link) {
    if (link.ring != nullptr) jack_.jack_ringbuffer_reset(link.ring);
    if (link.timedRing != nullptr) jack_.jack_ringbuffer_reset(link.timedRing);
}

void JackBackend::drainLinkLocked(OutputLink& link) {
    // What the program pushed out goes before the port does, as at exit
    // (what it sent for later, at once); then a cycle that writes nothing, so
    // that no reader sees the last events again while the port leaves. A
    // link still being connected is connected first.
    finishOpeningLocked(static_cast<size_t>(&link - outputLinks_.data()));
    link.flushTimed.store(true);
    waitForOutputToLeave([this, &link] { return ringsHoldAny(link); });
    if (size_t left = queuedBytes(link))
        report(Severity::Warning, name(),
               "%zu bytes for %s not sent: the JACK server took nothing before it was closed", left,
               link.portName.c_str());
    link.ready = false;
    if (!serverGone_.load()) waitForCycleEnd(outCycles_);
}

jack_port_t* JackBackend::registerPort(jack_client_t* client, const std::string& portName, unsigned long flags) {
    if (hung_) return nullptr;
    const JackLibrary& jack = jack_;
    auto port = std::make_shared<jack_port_t*>(nullptr);
    if (!boundedCall("registering a port", [&jack, client, portName, flags, port] {
            *port = jack.jack_port_register(client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
        }))
        return nullptr;
    if (*port == nullptr) report(Severity::Warning, name(), "cannot register the JACK port %s", portName.c_str());
    return *port;
}

void JackBackend::unregisterPort(jack_client_t* client, jack_port_t* port) {
    if (hung_) return;
    const JackLibrary& jack = jack_;
    // Takes its connections along.
    boundedCall("removing a port", [&jack, client, port] { jack.jack_port_unregister(client, port); });
}

bool JackBackend::connect(jack_client_t* client, const std::string& from, const std::string& to) {
    if (hung_) return false;
    const JackLibrary& jack = jack_;
    auto result = std::make_shared<int>(-1);
    if (!boundedCall("connecting", [&jack, client, from, to, result] {
            *result = jack.jack_connect(client, from.c_str(), to.c_str());
        }))
        return false;
    if (*result != 0) report(Severity::Warning, name(), "cannot connect %s to %s", from.c_str(), to.c_str());
    return *result == 0;
}

void JackBackend::connectionsChanged(MIDIEndpointRef, uintptr_t tag, int connections) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (client_ == nullptr || serverGone_.load()) return;
    auto it = endpoints_.find(tag);
    if (it == endpoints_.end() || it->second.kind != EndpointKind::Source) return;
    Endpoint& endpoint = it->second;
    if (connections > 0 && endpoint.link < 0)
        openInputLinkLocked(endpoint);
    else if (connections == 0 && endpoint.link >= 0)
        closeInputLinkLocked(endpoint);
}

void JackBackend::destinationUnused(MIDIEndpointRef, uintptr_t tag) {
    // The output port goes, and its connection with it, so that a patchbay
    // shows no route from a program that closed its device; what was sent
    // goes out first.
    Clock::time_point started = Clock::now();
    std::lock_guard<std::timed_mutex> lock(mutex_);
    Patience patience(*this, started);
    if (client_ == nullptr) return;
    auto it = endpoints_.find(tag);
    if (it == endpoints_.end() || it->second.kind != EndpointKind::Destination || it->second.link < 0) return;
    OutputLink& link = outputLinks_[static_cast<size_t>(it->second.link)];
    {
        // Another port of ours may have begun to send there since the layer
        // looked: its list goes in whole before this, or finds the link
        // closing and waits on mutex_ for a fresh one, after what drains here.
        std::lock_guard<std::mutex> sendLock(link.sendMutex);
        link.destination = 0;
    }
    drainLinkLocked(link);
    closeOutputLinkLocked(it->second);
}

// ---- sending ----

void JackBackend::send(MIDIEndpointRef, uintptr_t tag, const MIDIPacketList* list) {
    // A link closed between the lookup and the write takes nothing: look
    // again, which opens a fresh one once the close is through.
    for (int attempt = 0; attempt < 3; ++attempt) {
        OutputLink* link = nullptr;
        {
            std::lock_guard<std::timed_mutex> lock(mutex_);
            if (client_ == nullptr || serverGone_.load()) return;
            auto it = endpoints_.find(tag);
            if (it == endpoints_.end() || it->second.kind != EndpointKind::Destination) return;
            if (it->second.link < 0 && !openOutputLinkLocked(it->second, tag)) return;
            link = &outputLinks_[it->second.link];
        }
        if (sendThrough(*link, tag, list)) return;
    }
    report(Severity::Warning, name(), "a list for a JACK destination not sent: its port kept closing under it");
}

bool JackBackend::sendThrough(OutputLink& link, uintptr_t tag, const MIDIPacketList* list) {
    std::lock_guard<std::mutex> sendLock(link.sendMutex);
    if (link.destination != tag) return false;  // closed or closing meanwhile
    auto& records = link.records;
    records.clear();
    link.timedRecords.clear();
    uint64_t sentMicros = jack_.jack_get_time();
    MIDITimeStamp now = mach_absolute_time();
    int64_t offset = jackToHostNanos_.load(std::memory_order_relaxed);
    std::vector<uint8_t>* into = &records;
    uint64_t stamp = sentMicros;
    auto addEvent = [&into, &stamp](const uint8_t* bytes, size_t size) {
        OutputEventHeader header{static_cast<uint32_t>(size), stamp};
        const uint8_t* headerBytes = reinterpret_cast<const uint8_t*>(&header);
        into->insert(into->end(), headerBytes, headerBytes + sizeof header);
        into->insert(into->end(), bytes, bytes + size);
    };
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) {
        MIDITimeStamp time;
        std::memcpy(&time, &packet->timeStamp, sizeof time);
        // A packet for later goes to the timed ring, due at its time on
        // JACK's clock; a SysEx that the splitter holds open goes on where it
        // began.
        bool later = time > now && !link.splitter.inMessage();
        if (later || !link.splitter.inMessage()) {
            into = later ? &link.timedRecords : &records;
            stamp = later ? static_cast<uint64_t>((static_cast<int64_t>(time) - offset) / 1000) : sentMicros;
        }
        link.splitter.feed(packet->data, packet->length, addEvent);
        packet = MIDIPacketNext(packet);
    }
    link.splitter.flush(addEvent);
    if (!records.empty()) writeRecords(link, link.ring, records);
    if (!link.timedRecords.empty()) writeRecords(link, link.timedRing, link.timedRecords);
    return true;
}

size_t JackBackend::queuedBytes(OutputLink& link) {
    // Senders hold sendMutex while they write, so what is there stays put;
    // the process thread may take some meanwhile, which was then sent.
    std::lock_guard<std::mutex> sendLock(link.sendMutex);
    size_t bytes = 0;
    for (jack_ringbuffer_t* ring : {link.ring, link.timedRing}) {
        if (ring == nullptr) continue;
        std::vector<char> queued(jack_.jack_ringbuffer_read_space(ring));
        queued.resize(jack_.jack_ringbuffer_peek(ring, queued.data(), queued.size()));
        for (size_t at = 0; at + sizeof(OutputEventHeader) <= queued.size();) {
            OutputEventHeader header;
            std::memcpy(&header, queued.data() + at, sizeof header);
            bytes += header.size;
            at += sizeof header + header.size;
        }
    }
    return bytes;
}

void JackBackend::writeRecords(OutputLink& link, jack_ringbuffer_t* ring, std::vector<uint8_t>& records) {
    // Whole records only, and as many at once as fit, so that a list that
    // fits the ring reaches the process thread in one piece and goes out in
    // one cycle when the port buffer has room.
    const uint8_t* data = records.data();
    size_t left = records.size();
    Clock::time_point lastProgress = Clock::now();
    uint64_t cyclesAtProgress = outCycles_.load();
    bool stalled = false;
    while (left > 0) {
        RingWriter writer(jack_, ring);
        size_t space = writer.space();
        size_t take = 0;
        while (take < left) {
            OutputEventHeader header;
            std::memcpy(&header, data + take, sizeof header);
            size_t record = sizeof header + header.size;
            if (take + record > space) break;
            take += record;
        }
        if (take > 0) {
            writer.put(data, take);
            writer.commit();
            data += take;
            left -= take;
            lastProgress = Clock::now();
            cyclesAtProgress = outCycles_.load();
            continue;
        }
        // Full: the process thread drains it from cycle to cycle, once the
        // link is connected.
        if ((link.port.load() == nullptr && !link.opening.load()) || serverGone_.load()) break;
        if (Clock::now() - lastProgress > kSendStall) {
            stalled = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(periodMicros_.load() / 2));
    }
    // Counted as MIDI bytes, without the records' headers.
    size_t unsent = 0;
    for (size_t at = 0; at + sizeof(OutputEventHeader) <= left;) {
        OutputEventHeader header;
        std::memcpy(&header, data + at, sizeof header);
        unsent += header.size;
        at += sizeof header + header.size;
    }
    if (left > 0)
        report(Severity::Warning, name(), "%zu bytes for %s not sent: %s", unsent, link.portName.c_str(),
               stalled                       ? "the JACK server takes nothing"
               : serverGone_.load()          ? "the JACK server went away"
               : link.port.load() == nullptr ? "the port went away"
                                             : "the JACK server takes nothing");
    // No cycle in all that time: the server has stopped.
    if (stalled && outCycles_.load() == cyclesAtProgress) serverNotAnswering("running no cycles");
}

}  // namespace midiplatform::jack
