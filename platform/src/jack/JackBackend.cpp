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

// Appended to the name JACK gave our first client, for the second one.
constexpr const char* kOutputClientSuffix = " out";
// The longest server name libjack takes: it copies the name into buffers of
// 256 bytes without a bound, and a longer one overruns them (libjack 1.9
// aborts the process a few characters past).
constexpr size_t kServerNameLimit = 255;
// Room that JACK's own rule for unique names takes ("-01").
constexpr size_t kUniqueSuffixRoom = 3;
// A server that is not there is asked again at a lookup at most this often.
constexpr std::chrono::seconds kJoinInterval{1};
// A sender whose ring stays full this long gives up and says so.
constexpr std::chrono::seconds kSendStall{2};
// Waiting for the process thread to finish a cycle without a port.
constexpr std::chrono::milliseconds kCycleWait{500};
// At exit, what was sent may take this long to leave; a server that runs no
// cycle for kCycleWait has stopped taking it.
constexpr std::chrono::seconds kDrainLimit{2};
// How long after a port came or went the server may still list it as before
// (a port that went stays in jack_get_ports for a few cycles).
constexpr std::chrono::seconds kSettleWindow{1};
constexpr std::chrono::milliseconds kSettleRescanInterval{5};

// At most `limit` bytes of `name`, cut at a character boundary.
std::string cutUtf8(const std::string& name, size_t limit) {
    if (name.size() <= limit) return name;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

void quiet(const char*) {}

// The backend that leaves its server when the process exits.
std::atomic<JackBackend*> backendAtExit{nullptr};

}  // namespace

JackBackend::JackBackend(const JackLibrary& jack) : jack_(jack) { sem_init(&readerWake_, 0, 0); }

bool JackBackend::start(Layer& layer) {
    layer_ = &layer;
    // libjack copies the server name into fixed buffers without a bound.
    if (const char* server = std::getenv("JACK_DEFAULT_SERVER")) {
        if (std::strlen(server) > kServerNameLimit) {
            report(Severity::Warning, name(),
                   "JACK_DEFAULT_SERVER is %zu characters long, more than the %zu that libjack takes: JACK not used",
                   std::strlen(server), kServerNameLimit);
            return false;
        }
    }
    if (const char* timing = std::getenv("TESSMIDI_JACK_TIMING")) {
        if (std::strcmp(timing, "cycle") == 0)
            timing_ = Timing::Cycle;
        else if (std::strcmp(timing, "now") != 0)
            report(Severity::Warning, name(), "TESSMIDI_JACK_TIMING=%s is neither \"now\" nor \"cycle\": now is used",
                   timing);
    }
    // Our clients are named after the program; ':' would split JACK's full
    // port names, so it becomes '-'.
    clientName_ = layer.programName();
    if (clientName_.empty()) clientName_ = kClientName;
    for (char& c : clientName_)
        if (c == ':') c = '-';
    size_t nameLimit = static_cast<size_t>(jack_.jack_client_name_size()) - 1;
    size_t room = nameLimit > std::strlen(kOutputClientSuffix) + 2 * kUniqueSuffixRoom
                      ? nameLimit - std::strlen(kOutputClientSuffix) - 2 * kUniqueSuffixRoom
                      : 8;
    clientName_ = cutUtf8(clientName_, room);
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
    std::lock_guard<std::timed_mutex> lock(mutex_);
    nextJoinAttempt_ = Clock::now() + kJoinInterval;
    joinLocked();
    return true;
}

void JackBackend::leaveAtExit() {
    // A caller may be inside a bounded JACK call: wait for it, boundedly.
    // Polled rather than try_lock_for: libstdc++ waits there in
    // pthread_mutex_clocklock, which ThreadSanitizer does not see, so it
    // would report every later unlock as one of a mutex nobody holds.
    std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
    for (Clock::time_point deadline = Clock::now() + ServerCalls::kLimit * 2; !lock.try_lock();) {
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    exiting_ = true;
    leaveLocked(true);
    // Clients left behind by a server that stopped answering and answers
    // again leave it now, rather than being found dead by it later.
    while (!abandoned_.empty() && !calls_.stuck()) {
        jack_client_t* old = abandoned_.back();
        const JackLibrary& jack = jack_;
        if (!calls_.run([&jack, old] { jack.jack_client_close(old); })) break;
        abandoned_.pop_back();
    }
}

void JackBackend::refresh() {
    if (joined_.load()) {
        // A server that runs no cycle for that long has stopped (SIGSTOP, or
        // wedged): it would not answer the calls a lookup makes either.
        uint64_t cycles = cycles_.load();
        Clock::time_point now = Clock::now();
        if (cycles != lastCyclesSeen_.load()) {
            lastCyclesSeen_ = cycles;
            lastCycleChange_ = now.time_since_epoch().count();
        } else if (now - Clock::time_point(Clock::duration(lastCycleChange_.load())) > ServerCalls::kLimit) {
            std::lock_guard<std::timed_mutex> lock(mutex_);
            if (client_ != nullptr && cycles_.load() == lastCyclesSeen_.load()) serverNotAnswering("running no cycles");
        }
        if (serverGone_.load()) {
            std::lock_guard<std::timed_mutex> lock(mutex_);
            leaveLocked();
        } else if (dirty_.exchange(false) || settling()) {
            std::lock_guard<std::timed_mutex> lock(mutex_);
            if (client_ != nullptr) scanLocked();
        }
        return;
    }
    std::lock_guard<std::timed_mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    if (now < nextJoinAttempt_) return;
    nextJoinAttempt_ = now + kJoinInterval;
    joinLocked();
}

// ---- the client ----

void JackBackend::serverNotAnswering(const char* what) {
    if (!serverGone_.exchange(true))
        report(Severity::Warning, name(),
               "the JACK server did not answer within %lld ms (%s): it counts as gone until it answers again",
               static_cast<long long>(ServerCalls::kLimit.count()), what);
    hung_ = true;
    wakeReader();
}

jack_client_t* JackBackend::openClient(const std::string& clientName, ClientContext*& context) {
    const JackLibrary& jack = jack_;
    auto opened = std::make_shared<jack_client_t*>(nullptr);
    // Never starts a server; the server is the one JACK itself would pick
    // (JACK_DEFAULT_SERVER, else "default").
    bool answered = calls_.run(
        [&jack, opened, clientName] {
            jack_status_t status{};
            *opened = jack.jack_client_open(clientName.c_str(), JackNoStartServer, &status);
        },
        [&jack, opened] {
            if (*opened != nullptr) jack.jack_client_close(*opened);
        });
    if (!answered) {
        serverNotAnswering("joining");
        return nullptr;
    }
    jack_client_t* client = *opened;
    if (client == nullptr) return nullptr;
    // Kept for good: a process thread of this client may run until exit.
    context = new ClientContext();
    context->backend = this;
    context->client = client;
    return client;
}

bool JackBackend::boundedCall(const char* what, std::function<void()> call) {
    if (calls_.run(std::move(call))) return true;
    serverNotAnswering(what);
    return false;
}

bool JackBackend::joinLocked() {
    if (client_ != nullptr) return true;
    if (exiting_ || calls_.stuck()) return false;
    // Clients left behind by a server that stopped answering go first, now
    // that it answers again.
    while (!abandoned_.empty()) {
        jack_client_t* old = abandoned_.back();
        const JackLibrary& jack = jack_;
        if (!calls_.run([&jack, old] { jack.jack_client_close(old); })) return false;
        abandoned_.pop_back();
    }
    serverGone_ = false;
    hung_ = false;
    dirty_ = false;
    // The new clients' process threads start from scratch (the old ones'
    // callbacks do nothing any more).
    lastInputFrame_ = 0;
    previousOutCycleMicros_ = 0;
    jack_client_t* client = openClient(clientName_, context_);
    if (client == nullptr) return false;
    client_ = client;
    std::string outName = std::string(jack_.jack_get_client_name(client)) + kOutputClientSuffix;
    outClient_ = openClient(outName, outContext_);
    bool ready = outClient_ != nullptr &&
                 jack_.jack_set_process_callback(client, &JackBackend::processInputCallback, context_) == 0 &&
                 jack_.jack_set_process_callback(outClient_, &JackBackend::processOutputCallback, outContext_) == 0 &&
                 jack_.jack_set_port_registration_callback(client, &JackBackend::portRegistered, context_) == 0 &&
                 jack_.jack_set_port_rename_callback(client, &JackBackend::portRenamed, context_) == 0 &&
                 jack_.jack_set_property_change_callback(client, &JackBackend::propertyChanged, context_) == 0;
    if (ready) {
        // Both: some servers call only the one, some only the other.
        for (ClientContext* context : {context_, outContext_}) {
            jack_.jack_on_info_shutdown(context->client, &JackBackend::serverShutdown, context);
            jack_.jack_on_shutdown(context->client, &JackBackend::serverShutdownPlain, context);
        }
        auto activated = std::make_shared<bool>(false);
        const JackLibrary& jack = jack_;
        jack_client_t* outClient = outClient_;
        ready = boundedCall("activating",
                            [&jack, client, outClient, activated] {
                                *activated = jack.jack_activate(client) == 0 && jack.jack_activate(outClient) == 0;
                            }) &&
                *activated;
    }
    if (!ready) {
        if (!serverGone_.load()) report(Severity::Warning, name(), "could not set up a client on the JACK server");
        leaveLocked();
        return false;
    }
    jack_nframes_t rate = jack_.jack_get_sample_rate(client);
    jack_nframes_t frames = jack_.jack_get_buffer_size(client);
    long micros = rate > 0 ? static_cast<long>(1000000.0 * frames / rate) : 1000;
    periodMicros_ = micros < 100 ? 100 : micros;
    lastCyclesSeen_ = cycles_.load();
    lastCycleChange_ = Clock::now().time_since_epoch().count();
    joined_ = true;
    if (everJoined_)
        report(Severity::Info, name(), "joined the JACK server again as %s", jack_.jack_get_client_name(client));
    everJoined_ = true;
    scanLocked();
    registerVirtualPortsLocked();
    wakeReader();
    layer_->setupMayHaveChanged();
    return true;
}

void JackBackend::waitForOutputToLeave(const std::function<bool()>& pending) {
    // The process thread empties the rings cycle by cycle, and the readers
    // take the last of it in the cycle after.
    Clock::time_point deadline = Clock::now() + kDrainLimit;
    uint64_t lastCycles = outCycles_.load();
    Clock::time_point lastProgress = Clock::now();
    while (pending() && !serverGone_.load() && Clock::now() < deadline) {
        if (outCycles_.load() != lastCycles) {
            lastCycles = outCycles_.load();
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > kCycleWait) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void JackBackend::drainOutputLocked() {
    // What senders handed over goes out before we leave.
    waitForOutputToLeave([this] {
        for (auto& link : outputLinks_)
            if (link.ready.load() && link.ring != nullptr && jack_.jack_ringbuffer_read_space(link.ring) > 0) return true;
        return false;
    });
    if (!serverGone_.load()) waitForCycleEnd(outCycles_);
    for (auto& link : outputLinks_) {
        if (!link.ready.load() || link.ring == nullptr) continue;
        if (size_t left = jack_.jack_ringbuffer_read_space(link.ring))
            report(Severity::Warning, name(), "%zu bytes for %s not sent: %s", left, link.portName.c_str(),
                   serverGone_.load() ? "the JACK server went away"
                                      : "the JACK server ran no cycle to take them before the program ended");
    }
}

void JackBackend::leaveLocked(bool drain) {
    if (client_ == nullptr && outClient_ == nullptr) return;
    bool wasJoined = joined_.exchange(false);
    for (auto& [tag, endpoint] : endpoints_) layer_->removeEndpoint(endpoint.ref);
    endpoints_.clear();
    bool serverAlive = !serverGone_.load();
    if (drain && serverAlive && wasJoined) drainOutputLocked();
    // Leaving a live server: a port whose client stops processing while
    // still connected shows its readers the last cycle's events again, cycle
    // after cycle. So first a cycle that writes nothing, then the ports
    // leave the graph, then the clients.
    for (auto& link : outputLinks_) link.ready = false;
    if (serverAlive && wasJoined) waitForCycleEnd(outCycles_);
    std::vector<std::pair<jack_client_t*, jack_port_t*>> ports;
    for (auto& link : inputLinks_) {
        if (jack_port_t* port = link.port.exchange(nullptr)) ports.emplace_back(client_, port);
        link.source = 0;
        link.used = false;
    }
    for (auto& link : outputLinks_)
        if (jack_port_t* port = link.port.exchange(nullptr)) ports.emplace_back(outClient_, port);
    if (serverAlive && wasJoined) {
        waitForCycleEnd(cycles_);
        waitForCycleEnd(outCycles_);
        const JackLibrary& jack = jack_;
        boundedCall("leaving", [&jack, ports] {
            for (auto [client, port] : ports) jack.jack_port_unregister(client, port);
        });
    }
    // From here on their callbacks do nothing, whenever they still come.
    for (ClientContext* context : {context_, outContext_})
        if (context != nullptr) context->current = false;
    // With the server gone this only frees what libjack holds for us; it
    // ends our process threads, after which the rings are ours alone. A
    // server that does not answer keeps them until it does.
    for (jack_client_t* client : {client_, outClient_}) {
        if (client == nullptr) continue;
        const JackLibrary& jack = jack_;
        if (hung_ || !calls_.run([&jack, client] { jack.jack_client_close(client); })) abandoned_.push_back(client);
    }
    client_ = nullptr;
    outClient_ = nullptr;
    context_ = nullptr;
    outContext_ = nullptr;
    size_t openLinks = 0;
    for (auto& link : outputLinks_) {
        std::lock_guard<std::mutex> sendLock(link.sendMutex);
        if (link.used) ++openLinks;
        link.destination = 0;
        link.splitter.reset();
        if (link.ring != nullptr) jack_.jack_ringbuffer_reset(link.ring);
        link.used = false;
    }
    // Kept, and registered again when the server is back.
    for (auto& [endpoint, port] : virtualPorts_) {
        port.link = -1;
        layer_->setPublishedName(endpoint, this, std::string());
    }
    if (wasJoined && !exiting_)
        report(Severity::Warning, name(), "left the JACK server%s; it is joined again at a later lookup once it answers",
               serverAlive ? "" : ", which went away");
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
    const char* shortName = jack_.jack_port_short_name(port);
    // The client is the full name less ":short": a client name may hold a
    // ':' of its own.
    std::string clientName = portName.substr(0, portName.find(':'));
    if (shortName != nullptr) {
        size_t shortLength = std::strlen(shortName);
        if (portName.size() > shortLength + 1 && portName.compare(portName.size() - shortLength, shortLength, shortName) == 0 &&
            portName[portName.size() - shortLength - 1] == ':')
            clientName = portName.substr(0, portName.size() - shortLength - 1);
    }
    std::string portPrettyName = prettyName(jack_.jack_port_uuid(port));
    std::string portShownName = !portPrettyName.empty() ? portPrettyName : shortName != nullptr ? shortName : "";
    std::string manufacturer;
    auto known = clientPrettyNames_.find(clientName);
    if (known != clientPrettyNames_.end()) {
        manufacturer = known->second;
    } else {
        // Asks the server: bounded, like every call that waits for it.
        const JackLibrary& jack = jack_;
        jack_client_t* client = client_;
        auto uuid = std::make_shared<std::pair<bool, jack_uuid_t>>(false, 0);
        if (!hung_ && boundedCall("asking for a client's name", [&jack, client, clientName, uuid] {
                if (char* uuidText = jack.jack_get_uuid_for_client_name(client, clientName.c_str())) {
                    uuid->first = jack.jack_uuid_parse(uuidText, &uuid->second) == 0;
                    jack.jack_free(uuidText);
                }
            }) && uuid->first)
            manufacturer = prettyName(uuid->second);
        clientPrettyNames_[clientName] = manufacturer;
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
    lastScan_ = Clock::now().time_since_epoch().count();
    clientPrettyNames_.clear();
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
    if (hung_) leaveLocked();
}

void JackBackend::forgetEndpointLocked(uintptr_t tag) {
    auto it = endpoints_.find(tag);
    if (it == endpoints_.end()) return;
    Endpoint& endpoint = it->second;
    layer_->removeEndpoint(endpoint.ref);
    if (endpoint.link >= 0) {
        if (endpoint.kind == EndpointKind::Source) {
            closeInputLinkLocked(endpoint);
        } else {
            // Sends to it went somewhere until now: say once that they no
            // longer do.
            report(Severity::Warning, name(), "the JACK port %s went away: nothing sent to it goes anywhere now",
                   endpoint.portName.c_str());
            closeOutputLinkLocked(endpoint);
        }
    }
    endpoints_.erase(it);
}

// ---- links: our ports, connected to the server's ----

void JackBackend::waitForCycleEnd(const std::atomic<uint64_t>& cycles) {
    // A cycle that began before the port was withdrawn ends before the
    // counter moves twice.
    uint64_t start = cycles.load();
    Clock::time_point deadline = Clock::now() + kCycleWait;
    while (cycles.load() < start + 2 && !serverGone_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void JackBackend::waitUntilConnected(jack_port_t* port) {
    // jack_connect returns before the server's process graph has the new
    // connection: events written to the port in the cycles until then would
    // reach nobody. The graph that clients read shows it once it is live.
    Clock::time_point deadline = Clock::now() + kCycleWait;
    while (jack_.jack_port_connected(port) <= 0 && !serverGone_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

int JackBackend::freeInputLinkLocked() const {
    for (size_t index = 0; index < kMaxLinks; ++index)
        if (!inputLinks_[index].used) return static_cast<int>(index);
    return -1;
}

int JackBackend::freeOutputLinkLocked() const {
    for (size_t index = 0; index < kMaxLinks; ++index)
        if (!outputLinks_[index].used) return static_cast<int>(index);
    return -1;
}

bool JackBackend::openInputLinkLocked(Endpoint& endpoint) {
    int free = freeInputLinkLocked();
    if (free < 0) {
        report(Severity::Warning, name(), "cannot listen to %s: already %zu JACK sources open", endpoint.portName.c_str(),
                     kMaxLinks);
        return false;
    }
    size_t index = static_cast<size_t>(free);
    char portName[32];
    std::snprintf(portName, sizeof portName, "in_%zu", index + 1);
    jack_port_t* port = registerPort(client_, portName, JackPortIsInput);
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
    int free = freeOutputLinkLocked();
    if (free < 0) {
        report(Severity::Warning, name(), "cannot send to %s: already %zu JACK destinations open",
                     endpoint.portName.c_str(), kMaxLinks);
        return false;
    }
    size_t index = static_cast<size_t>(free);
    OutputLink& link = outputLinks_[index];
    if (link.ring == nullptr) link.ring = jack_.jack_ringbuffer_create(kOutputRingBytes);
    if (link.ring == nullptr) return false;
    char portName[32];
    std::snprintf(portName, sizeof portName, "out_%zu", index + 1);
    jack_port_t* port = registerPort(outClient_, portName, JackPortIsOutput);
    if (port == nullptr) return false;
    {
        std::lock_guard<std::mutex> sendLock(link.sendMutex);
        link.destination = tag;
        link.portName = endpoint.portName;
        link.splitter.reset();
    }
    link.used = true;
    link.port.store(port);
    endpoint.link = static_cast<int>(index);
    if (connect(outClient_, jack_.jack_port_name(port), endpoint.portName)) waitUntilConnected(port);
    link.ready.store(true);
    return true;
}

void JackBackend::closeOutputLinkLocked(Endpoint& endpoint) {
    closeOutputLinkLocked(endpoint.link);
    endpoint.link = -1;
}

void JackBackend::closeOutputLinkLocked(int index) {
    OutputLink& link = outputLinks_[static_cast<size_t>(index)];
    link.ready = false;
    jack_port_t* port = link.port.exchange(nullptr);
    waitForCycleEnd(outCycles_);
    {
        // A sender still filling the ring sees the port gone and stops.
        std::lock_guard<std::mutex> sendLock(link.sendMutex);
        link.destination = 0;
        link.splitter.reset();
        jack_.jack_ringbuffer_reset(link.ring);
    }
    if (port != nullptr) unregisterPort(outClient_, port);
    link.used = false;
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

// ---- sending ----

void JackBackend::send(MIDIEndpointRef, uintptr_t tag, const MIDIPacketList* list) {
    OutputLink* link = nullptr;
    {
        std::lock_guard<std::timed_mutex> lock(mutex_);
        if (client_ == nullptr || serverGone_.load()) return;
        auto it = endpoints_.find(tag);
        if (it == endpoints_.end() || it->second.kind != EndpointKind::Destination) return;
        if (it->second.link < 0 && !openOutputLinkLocked(it->second, tag)) return;
        link = &outputLinks_[it->second.link];
    }
    sendThrough(*link, tag, list);
}

void JackBackend::sendThrough(OutputLink& link, uintptr_t tag, const MIDIPacketList* list) {
    std::lock_guard<std::mutex> sendLock(link.sendMutex);
    if (link.destination != tag) return;  // closed meanwhile
    auto& records = link.records;
    records.clear();
    uint64_t sentMicros = jack_.jack_get_time();
    auto addEvent = [&records, sentMicros](const uint8_t* bytes, size_t size) {
        OutputEventHeader header{static_cast<uint32_t>(size), sentMicros};
        const uint8_t* headerBytes = reinterpret_cast<const uint8_t*>(&header);
        records.insert(records.end(), headerBytes, headerBytes + sizeof header);
        records.insert(records.end(), bytes, bytes + size);
    };
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) {
        link.splitter.feed(packet->data, packet->length, addEvent);
        packet = MIDIPacketNext(packet);
    }
    link.splitter.flush(addEvent);
    writeRecords(link);
}

void JackBackend::writeRecords(OutputLink& link) {
    // Whole records only, and as many at once as fit, so that a list that
    // fits the ring reaches the process thread in one piece and goes out in
    // one cycle when the port buffer has room.
    const uint8_t* data = link.records.data();
    size_t left = link.records.size();
    Clock::time_point lastProgress = Clock::now();
    uint64_t cyclesAtProgress = outCycles_.load();
    bool stalled = false;
    while (left > 0) {
        RingWriter writer(jack_, link.ring);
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
        // Full: the process thread drains it from cycle to cycle.
        if (link.port.load() == nullptr || serverGone_.load()) break;
        if (Clock::now() - lastProgress > kSendStall) {
            stalled = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(periodMicros_.load() / 2));
    }
    if (left > 0)
        report(Severity::Warning, name(), "%zu bytes for %s not sent: %s", left, link.portName.c_str(),
               stalled                        ? "the JACK server takes nothing"
               : serverGone_.load()           ? "the JACK server went away"
               : link.port.load() == nullptr ? "the port went away"
                                              : "the JACK server takes nothing");
    // No cycle in all that time: the server has stopped.
    if (stalled && outCycles_.load() == cyclesAtProgress) serverNotAnswering("running no cycles");
}

// ---- notifications from JACK's own thread: flags only ----

bool JackBackend::settling() const {
    // For a while after a port came or went, refreshes look again (the
    // server may not list the change yet), each a little after the last
    // scan: a listing makes a refresh per endpoint.
    Clock::duration now = Clock::now().time_since_epoch();
    return now - Clock::duration(lastPortChange_.load()) < kSettleWindow &&
           now - Clock::duration(lastScan_.load()) >= kSettleRescanInterval;
}

void JackBackend::portRegistered(jack_port_id_t, int, void* context) {
    JackBackend* backend = static_cast<ClientContext*>(context)->backend;
    backend->lastPortChange_ = Clock::now().time_since_epoch().count();
    backend->dirty_ = true;
    backend->layer_->setupMayHaveChanged();  // never blocks
}

void JackBackend::portRenamed(jack_port_id_t, const char*, const char*, void* context) {
    static_cast<ClientContext*>(context)->backend->dirty_ = true;
}

void JackBackend::propertyChanged(jack_uuid_t, const char*, jack_property_change_t, void* context) {
    static_cast<ClientContext*>(context)->backend->dirty_ = true;
}

void JackBackend::serverShutdown(jack_status_t, const char*, void* context) { serverShutdownPlain(context); }

void JackBackend::serverShutdownPlain(void* context) {
    auto* client = static_cast<ClientContext*>(context);
    if (!client->current.load()) return;
    client->backend->serverGone_ = true;
    client->backend->wakeReader();
    client->backend->layer_->setupMayHaveChanged();
}

}  // namespace midiplatform::jack

namespace midiplatform {

std::unique_ptr<Backend> makeJackBackend() {
    const jack::JackLibrary* library = jack::loadJackLibrary();
    if (library == nullptr) return nullptr;
    return std::make_unique<jack::JackBackend>(*library);
}

}  // namespace midiplatform
