// Joining the server, publishing its ports, opening links and sending.
//
// Endpoint properties, for a JACK port "client:port":
//   "name"          the port's pretty name (JACK metadata) where set, else
//                   its full name "client:port": unique on the server, and
//                   what JACK's own tools show
//   "manufacturer"  the client's pretty name where set, else "client"
//   "model"         the full JACK name "client:port" always, the name JACK's
//                   tools connect by
//   "displayName"   manufacturer and the port's pretty or short name joined
//                   by ":", which for a port without metadata is "client:port"
#include "JackBackend.h"

#include "../Diagnostics.h"

#include "RingRecords.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace midiplatform::jack {

namespace {

constexpr const char* kClientName = "tessmidi";
// A server that is not there is asked again at a lookup at most this often.
constexpr std::chrono::seconds kJoinInterval{1};
// A sender whose ring stays full this long gives up and says so.
constexpr std::chrono::seconds kSendStall{2};
// Waiting for the process thread to finish a cycle without a port.
constexpr std::chrono::milliseconds kCycleWait{500};

void quiet(const char*) {}

// The backend that leaves its server when the process exits.
std::atomic<JackBackend*> backendAtExit{nullptr};

}  // namespace

JackBackend::JackBackend(const JackLibrary& jack) : jack_(jack) { sem_init(&readerWake_, 0, 0); }

bool JackBackend::start(Layer& layer) {
    layer_ = &layer;
    inputRing_ = jack_.jack_ringbuffer_create(kInputRingBytes);
    if (inputRing_ == nullptr) return false;
    // libjack reports a missing server, and much else, on stderr by itself.
    // A missing server is normal here, and what matters we report ourselves.
    jack_.jack_set_error_function(quiet);
    jack_.jack_set_info_function(quiet);
    try {
        std::thread(&JackBackend::readerLoop, this).detach();
    } catch (...) {
        return false;
    }
    // Leave the server in an orderly way at exit, before libjack's own
    // globals are torn down (they were made at dlopen, before this
    // registration, so they go after it): other clients see our ports go at
    // once, and no JACK thread of ours runs on into a half-destroyed libjack.
    backendAtExit = this;
    std::atexit([] {
        if (JackBackend* backend = backendAtExit.load()) backend->leaveAtExit();
    });
    std::lock_guard<std::mutex> lock(mutex_);
    nextJoinAttempt_ = Clock::now() + kJoinInterval;
    joinLocked();
    return true;
}

void JackBackend::leaveAtExit() {
    std::lock_guard<std::mutex> lock(mutex_);
    exiting_ = true;
    // What the process sent last (a player's notes-off on its way out) is
    // still in the rings: let the cycles take it before the ports go.
    if (client_ != nullptr && !serverGone_.load()) waitUntilOutputTaken();
    leaveLocked();
}

void JackBackend::refresh() {
    if (joined_.load()) {
        if (serverGone_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            leaveLocked();
        } else if (dirty_.exchange(false)) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (client_ != nullptr) scanLocked();
        }
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    if (now < nextJoinAttempt_) return;
    nextJoinAttempt_ = now + kJoinInterval;
    joinLocked();
}

// ---- the client ----

bool JackBackend::joinLocked() {
    if (client_ != nullptr) return true;
    if (exiting_) return false;
    jack_status_t status{};
    // Never starts a server; the server is the one JACK itself would pick
    // (JACK_DEFAULT_SERVER, else "default").
    jack_client_t* client = jack_.jack_client_open(kClientName, JackNoStartServer, &status);
    if (client == nullptr) return false;
    serverGone_ = false;
    dirty_ = false;
    client_ = client;
    bool ready = jack_.jack_set_process_callback(client, &JackBackend::processCallback, this) == 0 &&
                 jack_.jack_set_port_registration_callback(client, &JackBackend::portRegistered, this) == 0 &&
                 jack_.jack_set_port_rename_callback(client, &JackBackend::portRenamed, this) == 0 &&
                 jack_.jack_set_property_change_callback(client, &JackBackend::propertyChanged, this) == 0;
    if (ready) {
        jack_.jack_on_info_shutdown(client, &JackBackend::serverShutdown, this);
        ready = jack_.jack_activate(client) == 0;
    }
    if (!ready) {
        report(Severity::Warning, name(), "could not set up a client on the JACK server");
        jack_.jack_client_close(client);
        client_ = nullptr;
        return false;
    }
    jack_nframes_t rate = jack_.jack_get_sample_rate(client);
    jack_nframes_t frames = jack_.jack_get_buffer_size(client);
    long micros = rate > 0 ? static_cast<long>(1000000.0 * frames / rate) : 1000;
    periodMicros_ = micros < 100 ? 100 : micros;
    joined_ = true;
    scanLocked();
    wakeReader();
    return true;
}

void JackBackend::leaveLocked() {
    if (client_ == nullptr) return;
    joined_ = false;
    for (auto& [tag, endpoint] : endpoints_) layer_->removeEndpoint(endpoint.ref);
    endpoints_.clear();
    // Leaving a live server (the process exits): a port whose client stops
    // processing while still connected shows its readers the last cycle's
    // events again, cycle after cycle. So first a cycle that writes nothing,
    // then the ports leave the graph, then the client.
    bool serverAlive = !serverGone_.load();
    for (auto& link : outputLinks_) link.ready = false;
    if (serverAlive) waitForCycleEnd();
    std::vector<jack_port_t*> ports;
    for (auto& link : inputLinks_) {
        if (jack_port_t* port = link.port.exchange(nullptr)) ports.push_back(port);
        link.source = 0;
        link.used = false;
    }
    for (auto& link : outputLinks_)
        if (jack_port_t* port = link.port.exchange(nullptr)) ports.push_back(port);
    if (serverAlive) {
        waitForCycleEnd();
        for (jack_port_t* port : ports) jack_.jack_port_unregister(client_, port);
    }
    // With the server gone this only frees what libjack holds for us. It
    // ends our process thread, after which the rings are ours alone.
    jack_.jack_client_close(client_);
    client_ = nullptr;
    for (auto& link : outputLinks_) {
        std::lock_guard<std::mutex> sendLock(link.sendMutex);
        link.destination = 0;
        link.splitter.reset();
        if (link.ring != nullptr) jack_.jack_ringbuffer_reset(link.ring);
        link.used = false;
    }
    nextJoinAttempt_ = Clock::now() + kJoinInterval;
}

// ---- the server's ports as endpoints ----

std::string JackBackend::prettyName(jack_uuid_t subject) {
    char* value = nullptr;
    char* type = nullptr;
    std::string name;
    if (jack_.jack_get_property(subject, jack_.prettyNameKey, &value, &type) == 0 && value != nullptr) name = value;
    if (value != nullptr) jack_.jack_free(value);
    if (type != nullptr) jack_.jack_free(type);
    return name;
}

Properties JackBackend::propertiesOf(const std::string& portName, jack_port_t* port) {
    std::string clientName = portName.substr(0, portName.find(':'));
    const char* shortName = jack_.jack_port_short_name(port);
    std::string portPrettyName = prettyName(jack_.jack_port_uuid(port));
    std::string portShownName = !portPrettyName.empty() ? portPrettyName : shortName != nullptr ? shortName : "";
    std::string manufacturer;
    if (char* uuidText = jack_.jack_get_uuid_for_client_name(client_, clientName.c_str())) {
        jack_uuid_t clientUuid{};
        if (jack_.jack_uuid_parse(uuidText, &clientUuid) == 0) manufacturer = prettyName(clientUuid);
        jack_.jack_free(uuidText);
    }
    if (manufacturer.empty()) manufacturer = clientName;
    return Properties{
        {u"name", toUtf16(!portPrettyName.empty() ? portPrettyName : portName)},
        {u"manufacturer", toUtf16(manufacturer)},
        {u"model", toUtf16(portName)},
        {u"displayName", toUtf16(manufacturer + ":" + portShownName)},
    };
}

void JackBackend::scanLocked() {
    for (auto& [tag, endpoint] : endpoints_) endpoint.seen = false;
    if (const char** names = jack_.jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, 0)) {
        for (size_t i = 0; names[i] != nullptr; ++i) {
            jack_port_t* port = jack_.jack_port_by_name(client_, names[i]);
            if (port == nullptr || jack_.jack_port_is_mine(client_, port)) continue;
            int flags = jack_.jack_port_flags(port);
            EndpointKind kind;
            if (flags & JackPortIsOutput)
                kind = EndpointKind::Source;
            else if (flags & JackPortIsInput)
                kind = EndpointKind::Destination;
            else
                continue;
            jack_uuid_t uuid = jack_.jack_port_uuid(port);
            Properties properties = propertiesOf(names[i], port);
            Endpoint* known = nullptr;
            for (auto& [tag, endpoint] : endpoints_)
                if (endpoint.uuid == uuid && endpoint.kind == kind) known = &endpoint;
            if (known != nullptr) {
                // Renamed, or its metadata changed: same port, same reference.
                known->seen = true;
                known->portName = names[i];
                if (known->properties != properties) {
                    known->properties = properties;
                    layer_->setEndpointProperties(known->ref, properties);
                }
                continue;
            }
            uintptr_t tag = nextTag_++;
            Endpoint& endpoint = endpoints_[tag];
            endpoint.kind = kind;
            endpoint.uuid = uuid;
            endpoint.portName = names[i];
            endpoint.properties = properties;
            endpoint.seen = true;
            endpoint.ref = layer_->addEndpoint(this, kind, std::move(properties), tag);
        }
        jack_.jack_free(names);
    }
    std::vector<uintptr_t> gone;
    for (auto& [tag, endpoint] : endpoints_)
        if (!endpoint.seen) gone.push_back(tag);
    for (uintptr_t tag : gone) forgetEndpointLocked(tag);
}

void JackBackend::forgetEndpointLocked(uintptr_t tag) {
    auto it = endpoints_.find(tag);
    if (it == endpoints_.end()) return;
    Endpoint& endpoint = it->second;
    layer_->removeEndpoint(endpoint.ref);
    if (endpoint.link >= 0) {
        if (endpoint.kind == EndpointKind::Source)
            closeInputLinkLocked(endpoint);
        else
            closeOutputLinkLocked(endpoint);
    }
    endpoints_.erase(it);
}

// ---- links: our ports, connected to the server's ----

void JackBackend::waitForCycleEnd() {
    // A cycle that began before the port was withdrawn ends before the
    // counter moves twice.
    uint64_t start = cycles_.load();
    Clock::time_point deadline = Clock::now() + kCycleWait;
    while (cycles_.load() < start + 2 && !serverGone_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void JackBackend::waitUntilOutputTaken() {
    Clock::time_point deadline = Clock::now() + kCycleWait;
    for (;;) {
        bool pending = false;
        for (auto& link : outputLinks_)
            pending |= link.ready.load() && link.ring != nullptr && jack_.jack_ringbuffer_read_space(link.ring) > 0;
        if (!pending || serverGone_.load() || Clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void JackBackend::waitUntilConnected(jack_port_t* port) {
    // jack_connect returns before the server's process graph has the new
    // connection: events written to the port in the cycles until then would
    // reach nobody. The graph that clients read shows it once it is live.
    Clock::time_point deadline = Clock::now() + kCycleWait;
    while (jack_.jack_port_connected(port) <= 0 && !serverGone_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

bool JackBackend::openInputLinkLocked(Endpoint& endpoint) {
    size_t index = 0;
    while (index < kMaxLinks && inputLinks_[index].used) ++index;
    if (index == kMaxLinks) {
        report(Severity::Warning, name(), "cannot listen to %s: already %zu JACK sources open", endpoint.portName.c_str(),
                     kMaxLinks);
        return false;
    }
    char portName[32];
    std::snprintf(portName, sizeof portName, "in_%zu", index + 1);
    jack_port_t* port = jack_.jack_port_register(client_, portName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port == nullptr) {
        report(Severity::Warning, name(), "cannot register input port %s", portName);
        return false;
    }
    InputLink& link = inputLinks_[index];
    link.used = true;
    link.source = endpoint.ref;
    link.port.store(port);
    endpoint.link = static_cast<int>(index);
    if (jack_.jack_connect(client_, endpoint.portName.c_str(), jack_.jack_port_name(port)) != 0)
        report(Severity::Warning, name(), "cannot connect %s to %s", endpoint.portName.c_str(), jack_.jack_port_name(port));
    wakeReader();
    return true;
}

void JackBackend::closeInputLinkLocked(Endpoint& endpoint) {
    InputLink& link = inputLinks_[endpoint.link];
    jack_port_t* port = link.port.exchange(nullptr);
    waitForCycleEnd();
    if (port != nullptr) jack_.jack_port_unregister(client_, port);
    link.source = 0;
    link.used = false;
    endpoint.link = -1;
}

bool JackBackend::openOutputLinkLocked(Endpoint& endpoint, uintptr_t tag) {
    size_t index = 0;
    while (index < kMaxLinks && outputLinks_[index].used) ++index;
    if (index == kMaxLinks) {
        report(Severity::Warning, name(), "cannot send to %s: already %zu JACK destinations open",
                     endpoint.portName.c_str(), kMaxLinks);
        return false;
    }
    OutputLink& link = outputLinks_[index];
    if (link.ring == nullptr) link.ring = jack_.jack_ringbuffer_create(kOutputRingBytes);
    if (link.ring == nullptr) return false;
    char portName[32];
    std::snprintf(portName, sizeof portName, "out_%zu", index + 1);
    jack_port_t* port = jack_.jack_port_register(client_, portName, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port == nullptr) {
        report(Severity::Warning, name(), "cannot register output port %s", portName);
        return false;
    }
    {
        std::lock_guard<std::mutex> sendLock(link.sendMutex);
        link.destination = tag;
        link.portName = endpoint.portName;
        link.splitter.reset();
    }
    link.used = true;
    link.port.store(port);
    endpoint.link = static_cast<int>(index);
    if (jack_.jack_connect(client_, jack_.jack_port_name(port), endpoint.portName.c_str()) != 0)
        report(Severity::Warning, name(), "cannot connect %s to %s", jack_.jack_port_name(port), endpoint.portName.c_str());
    else
        waitUntilConnected(port);
    link.ready.store(true);
    return true;
}

void JackBackend::closeOutputLinkLocked(Endpoint& endpoint) {
    OutputLink& link = outputLinks_[endpoint.link];
    link.ready = false;
    jack_port_t* port = link.port.exchange(nullptr);
    waitForCycleEnd();
    {
        // A sender still filling the ring sees the port gone and stops.
        std::lock_guard<std::mutex> sendLock(link.sendMutex);
        link.destination = 0;
        link.splitter.reset();
        jack_.jack_ringbuffer_reset(link.ring);
    }
    if (port != nullptr) jack_.jack_port_unregister(client_, port);
    link.used = false;
    endpoint.link = -1;
}

void JackBackend::connectionsChanged(MIDIEndpointRef, uintptr_t tag, int connections) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_ == nullptr || serverGone_.load()) return;
    auto it = endpoints_.find(tag);
    if (it == endpoints_.end() || it->second.kind != EndpointKind::Source) return;
    Endpoint& endpoint = it->second;
    if (connections > 0 && endpoint.link < 0)
        openInputLinkLocked(endpoint);
    else if (connections == 0 && endpoint.link >= 0)
        closeInputLinkLocked(endpoint);
}

// ---- sending ----

void JackBackend::send(MIDIEndpointRef, uintptr_t tag, const MIDIPacketList* list) {
    OutputLink* link = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_ == nullptr || serverGone_.load()) return;
        auto it = endpoints_.find(tag);
        if (it == endpoints_.end() || it->second.kind != EndpointKind::Destination) return;
        if (it->second.link < 0 && !openOutputLinkLocked(it->second, tag)) return;
        link = &outputLinks_[it->second.link];
    }
    std::lock_guard<std::mutex> sendLock(link->sendMutex);
    if (link->destination != tag) return;  // closed meanwhile
    auto& records = link->records;
    records.clear();
    auto addEvent = [&records](const uint8_t* bytes, size_t size) {
        OutputEventSize header = static_cast<OutputEventSize>(size);
        const uint8_t* headerBytes = reinterpret_cast<const uint8_t*>(&header);
        records.insert(records.end(), headerBytes, headerBytes + sizeof header);
        records.insert(records.end(), bytes, bytes + size);
    };
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) {
        link->splitter.feed(packet->data, packet->length, addEvent);
        packet = MIDIPacketNext(packet);
    }
    link->splitter.flush(addEvent);
    writeRecords(*link);
}

void JackBackend::writeRecords(OutputLink& link) {
    // Whole records only, and as many at once as fit, so that a list that
    // fits the ring reaches the process thread in one piece and goes out in
    // one cycle when the port buffer has room.
    const uint8_t* data = link.records.data();
    size_t left = link.records.size();
    Clock::time_point lastProgress = Clock::now();
    while (left > 0) {
        RingWriter writer(jack_, link.ring);
        size_t space = writer.space();
        size_t take = 0;
        while (take < left) {
            OutputEventSize size;
            std::memcpy(&size, data + take, sizeof size);
            size_t record = sizeof size + size;
            if (take + record > space) break;
            take += record;
        }
        if (take > 0) {
            writer.put(data, take);
            writer.commit();
            data += take;
            left -= take;
            lastProgress = Clock::now();
            continue;
        }
        // Full: the process thread drains it from cycle to cycle.
        if (link.port.load() == nullptr || serverGone_.load()) break;
        if (Clock::now() - lastProgress > kSendStall) break;
        std::this_thread::sleep_for(std::chrono::microseconds(periodMicros_.load() / 2));
    }
    if (left > 0)
        report(Severity::Warning, name(), "%zu bytes for %s not sent: %s", left, link.portName.c_str(),
                     serverGone_.load() ? "the JACK server went away"
                     : link.port.load() == nullptr ? "the port went away"
                                                   : "the JACK server takes nothing");
}

// ---- notifications from JACK's own thread: flags only ----

void JackBackend::portRegistered(jack_port_id_t, int, void* self) {
    static_cast<JackBackend*>(self)->dirty_ = true;
}

void JackBackend::portRenamed(jack_port_id_t, const char*, const char*, void* self) {
    static_cast<JackBackend*>(self)->dirty_ = true;
}

void JackBackend::propertyChanged(jack_uuid_t, const char*, jack_property_change_t, void* self) {
    static_cast<JackBackend*>(self)->dirty_ = true;
}

void JackBackend::serverShutdown(jack_status_t, const char*, void* self) {
    auto* backend = static_cast<JackBackend*>(self);
    backend->serverGone_ = true;
    backend->wakeReader();
}

}  // namespace midiplatform::jack

namespace midiplatform {

std::unique_ptr<Backend> makeJackBackend() {
    const jack::JackLibrary* library = jack::loadJackLibrary();
    if (library == nullptr) return nullptr;
    return std::make_unique<jack::JackBackend>(*library);
}

}  // namespace midiplatform
