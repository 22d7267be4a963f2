// This file holds the JACK backend's clients. It joins the server and leaves
// it (at exit too), and it handles a server that stops answering or goes
// away. The server's ports as endpoints and JACK's notifications of them are
// in JackPorts.cpp. Opening, draining and closing our ports, and sending, are
// in JackLinker.cpp, and the links themselves in JackLink.cpp. Virtual
// endpoints are in JackVirtual.cpp, and the process callbacks and the reader
// in JackProcess.cpp.
#include "JackBackend.h"

#include "../Diagnostics.h"

#include "RingRecords.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace midiplatform::jack {

namespace {

// The longest server name libjack takes. It copies the name into buffers of
// 256 bytes without a bound, and a longer one overruns them (libjack 1.9
// aborts the process a few characters past).
constexpr size_t kServerNameLimit = 255;
// A server that is not there is asked again at a lookup at most this often.
constexpr std::chrono::seconds kJoinInterval{1};

// Returns at most `limit` bytes of `name`, cut at a character boundary.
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

JackBackend::JackBackend(const JackLibrary& jack) : jack_(jack), inputLinks_(jack), outputLinks_(jack) {
    sem_init(&readerWake_, 0, 0);
}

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
            timing_ = OutputTiming::Cycle;
        else if (std::strcmp(timing, "now") != 0)
            report(Severity::Warning, name(), "TESSMIDI_JACK_TIMING=%s is neither \"now\" nor \"cycle\": now is used",
                   timing);
    }
    // Our clients are named after the program. A ':' would split JACK's full
    // port names, and a control character would split the lines of a listing
    // (and of the published names), so each becomes '-'.
    clientName_ = layer.programName();
    if (clientName_.empty()) clientName_ = kClientName;
    for (char& c : clientName_)
        if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '-';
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
    // The program's input thread takes the input ring when it is woken for
    // it (JackProcess.cpp). The backend lives as long as the process.
    layer.holdInputFor(this);
    // We leave the server in an orderly way at exit, before libjack's own
    // globals are torn down. They were made at dlopen, before this
    // registration, so they go after it. Other clients then see our ports go
    // at once, and no JACK thread of ours runs on into a half-destroyed
    // libjack.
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
    // A caller may be inside a bounded JACK call, so we wait for it within a
    // bound. We poll rather than use try_lock_for, because libstdc++ waits
    // there in pthread_mutex_clocklock. ThreadSanitizer does not see that
    // call, so it would report every later unlock as one of a mutex nobody
    // holds. One bound covers all of it, that wait included, and a caller's
    // call into a server that does not answer ends within it.
    Clock::time_point started = Clock::now();
    std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
    for (Clock::time_point deadline = started + kClosePatience + kLeastCallLimit; !lock.try_lock();) {
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Patience patience(*this, started);
    exiting_ = true;
    leaveLocked(true);
    reportSentWhileAway();
    // Clients left behind by a server that stopped answering and answers
    // again leave it now, rather than being found dead by it later.
    // A close that started counts as made, even if it is late. The worker
    // finishes it, and a second close would free the client twice.
    while (!abandoned_.empty() && !calls_.stuck()) {
        jack_client_t* old = abandoned_.back();
        const JackLibrary& jack = jack_;
        ServerCalls::Outcome outcome =
            calls_.attempt([&jack, old] { jack.jack_client_close(old); }, {}, callLimitLocked());
        if (outcome == ServerCalls::Outcome::NotRun) break;
        abandoned_.pop_back();
        if (outcome == ServerCalls::Outcome::Late) break;
    }
}

void JackBackend::refresh() {
    if (joined_.load()) {
        // A server that runs no cycle for that long has stopped (by SIGSTOP,
        // or wedged), and it would not answer the calls a lookup makes either.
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

void JackBackend::serverNotAnswering(const char* what, std::chrono::milliseconds waited) {
    if (!serverGone_.exchange(true))
        report(Severity::Warning, name(),
               "the JACK server did not answer within %lld ms (%s): it counts as gone until it answers again",
               static_cast<long long>(waited.count()), what);
    hung_ = true;
    wakeReader();
}

JackBackend::Patience::Patience(JackBackend& backend, Clock::time_point started)
    : backend_(backend), deadline_(started + kClosePatience) {
    backend_.patience_ = this;
}

JackBackend::Patience::~Patience() { backend_.patience_ = nullptr; }

Clock::time_point JackBackend::waitDeadlineLocked(Clock::duration limit) const {
    Clock::time_point now = Clock::now();
    if (patience_ == nullptr) return now + limit;
    if (patience_->stalled_) return now;
    return std::min(now + limit, patience_->deadline_);
}

void JackBackend::sawNoCycleLocked() {
    if (patience_ != nullptr) patience_->stalled_ = true;
}

std::chrono::milliseconds JackBackend::callLimitLocked() const {
    if (patience_ == nullptr) return ServerCalls::kLimit;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(patience_->deadline_ - Clock::now());
    return std::clamp(left, kLeastCallLimit, ServerCalls::kLimit);
}

jack_client_t* JackBackend::openClient(const std::string& clientName, ClientContext*& context) {
    const JackLibrary& jack = jack_;
    auto opened = std::make_shared<jack_client_t*>(nullptr);
    // This never starts a server. The server is the one JACK itself would
    // pick (JACK_DEFAULT_SERVER, else "default").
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
    // The context is kept for good, because a process thread of this client
    // may run until exit.
    // The list keeps every context reachable after the client is left.
    context = new ClientContext();
    context->backend = this;
    context->client = client;
    context->older = everyContext_;
    everyContext_ = context;
    return client;
}

void JackBackend::closeClientLocked(jack_client_t* client) {
    const JackLibrary& jack = jack_;
    // A close that started is never made again, even when it is late. The
    // worker finishes it, and a second close would free the client twice.
    // Only one that never started is kept for later.
    if (hung_ || calls_.attempt([&jack, client] { jack.jack_client_close(client); }, {}, callLimitLocked()) ==
                     ServerCalls::Outcome::NotRun)
        abandoned_.push_back(client);
}

bool JackBackend::boundedCall(const char* what, std::function<void()> call) {
    std::chrono::milliseconds limit = callLimitLocked();
    if (calls_.run(std::move(call), {}, limit)) return true;
    serverNotAnswering(what, limit);
    return false;
}

bool JackBackend::joinLocked() {
    if (client_ != nullptr) return true;
    if (exiting_ || calls_.stuck()) return false;
    // Clients left behind by a server that stopped answering go first, now
    // that it answers again.
    // A close that started and is late is finished by the worker, and counts
    // as made.
    while (!abandoned_.empty()) {
        jack_client_t* old = abandoned_.back();
        const JackLibrary& jack = jack_;
        ServerCalls::Outcome outcome = calls_.attempt([&jack, old] { jack.jack_client_close(old); });
        if (outcome == ServerCalls::Outcome::NotRun) return false;
        abandoned_.pop_back();
        if (outcome == ServerCalls::Outcome::Late) return false;
    }
    serverGone_ = false;
    hung_ = false;
    dirty_ = false;
    // The new clients' process threads start from scratch, and the old
    // clients' callbacks do nothing any more.
    lastInputFrame_ = 0;
    previousOutCycleMicros_ = 0;
    jack_client_t* client = openClient(clientName_, context_);
    if (client == nullptr) {
        // We say this once, in the shape "no JACK ports: WHY" that the
        // command-line tool prints under its list. Later attempts stay quiet,
        // as a server that is not there is a normal case.
        if (!toldNoServer_ && !everJoined_ && !serverGone_.load()) {
            const char* server = std::getenv("JACK_DEFAULT_SERVER");
            report(Severity::Info, name(),
                   "no JACK ports: no JACK server \"%s\" answered (start one, such as jackd or PipeWire; its "
                   "ports show as soon as it runs)",
                   server != nullptr && *server != '\0' ? server : "default");
        }
        toldNoServer_ = true;
        return false;
    }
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
        // We register both, because some servers call only the one and some
        // only the other.
        for (ClientContext* context : {context_, outContext_}) {
            jack_.jack_on_info_shutdown(context->client, &JackBackend::serverShutdown, context);
            jack_.jack_on_shutdown(context->client, &JackBackend::serverShutdownPlain, context);
        }
        // The output client is activated at its first port (activateOutputLocked).
        auto activated = std::make_shared<bool>(false);
        const JackLibrary& jack = jack_;
        outActive_ = false;
        ready =
            boundedCall("activating", [&jack, client, activated] { *activated = jack.jack_activate(client) == 0; }) &&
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
    jackToHostNanos_ = measureJackOffset();
    lastCyclesSeen_ = cycles_.load();
    lastCycleChange_ = Clock::now().time_since_epoch().count();
    joined_ = true;
    away_ = false;
    scanLocked();
    std::string republished = registerVirtualPortsLocked();
    if (everJoined_)
        report(Severity::Info, name(), "joined the JACK server again as %s%s%s", jack_.jack_get_client_name(client),
               republished.empty() ? "" : "; virtual ports published again as ", republished.c_str());
    else if (!republished.empty())
        report(Severity::Info, name(), "joined the JACK server as %s; virtual ports published as %s",
               jack_.jack_get_client_name(client), republished.c_str());
    everJoined_ = true;
    reportSentWhileAway();
    wakeReader();
    layer_->setupMayHaveChanged();
    return true;
}

void JackBackend::rejoinForVirtualPorts() {
    // A program that only publishes ports may never list devices, which is
    // what joins a server otherwise. So the reader looks for a server
    // instead, be it one that went away or the first to start. It never
    // waits for the lock, because whoever holds it may be joining with it.
    std::unique_lock<std::timed_mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || client_ != nullptr || virtualPorts_.empty()) return;
    Clock::time_point now = Clock::now();
    if (now < nextJoinAttempt_) return;
    nextJoinAttempt_ = now + kJoinInterval;
    joinLocked();
}

void JackBackend::reportSentWhileAway() {
    if (uint64_t lost = bytesSentWhileAway_.exchange(0))
        report(Severity::Warning, name(), "%llu bytes from virtual sources not sent: the JACK server was away",
               static_cast<unsigned long long>(lost));
}

bool JackBackend::activateOutputLocked() {
    if (outActive_) return true;
    if (outClient_ == nullptr || hung_) return false;
    auto activated = std::make_shared<bool>(false);
    const JackLibrary& jack = jack_;
    jack_client_t* outClient = outClient_;
    if (!boundedCall("activating",
                     [&jack, outClient, activated] { *activated = jack.jack_activate(outClient) == 0; }) ||
        !*activated) {
        if (!serverGone_.load())
            report(Severity::Warning, name(), "could not activate our output client on the JACK server");
        return false;
    }
    outActive_ = true;
    return true;
}

int64_t JackBackend::measureJackOffset() const {
    // We take the closest of a few readings of JACK's clock between two of
    // ours. JACK's clock counts whole microseconds, so its reading lies half
    // of one below the moment it stands for.
    int64_t best = INT64_MAX;
    int64_t offset = 0;
    for (int i = 0; i < 16; ++i) {
        uint64_t before = mach_absolute_time();
        uint64_t jack = jack_.jack_get_time();
        uint64_t after = mach_absolute_time();
        if (static_cast<int64_t>(after - before) < best) {
            best = static_cast<int64_t>(after - before);
            offset = static_cast<int64_t>(before + (after - before) / 2) - static_cast<int64_t>(jack * 1000 + 500);
        }
    }
    return offset;
}

void JackBackend::leaveLocked(bool drain) {
    if (client_ == nullptr && outClient_ == nullptr) return;
    bool wasJoined = joined_.exchange(false);
    for (auto& [tag, endpoint] : endpoints_) layer_->removeEndpoint(endpoint.ref);
    endpoints_.clear();
    bool serverAlive = !serverGone_.load();
    if (drain && serverAlive && wasJoined) drainOutputLocked();
    // When we leave a live server, a port whose client stops processing
    // while still connected shows its readers the last cycle's events again,
    // cycle after cycle. So first a cycle that writes nothing runs, then the
    // ports leave the graph, and then the clients leave.
    for (auto& link : outputLinks_) link.stopWriting();
    if (serverAlive && wasJoined && outActive_) waitForCycleEnd(outCycles_);
    std::vector<std::pair<jack_client_t*, jack_port_t*>> ports;
    for (auto& link : inputLinks_) {
        if (jack_port_t* port = link.withdrawPort()) ports.emplace_back(client_, port);
        link.release();
    }
    for (auto& link : outputLinks_)
        if (jack_port_t* port = link.takePort()) ports.emplace_back(outClient_, port);
    if (serverAlive && wasJoined) {
        waitForCycleEnd(cycles_);
        if (outActive_) waitForCycleEnd(outCycles_);
        const JackLibrary& jack = jack_;
        boundedCall("leaving", [&jack, ports] {
            for (auto [client, port] : ports) jack.jack_port_unregister(client, port);
        });
    }
    // From here on their callbacks do nothing, whenever they still come.
    for (ClientContext* context : {context_, outContext_})
        if (context != nullptr) context->current = false;
    // With the server gone, this only frees what libjack holds for us. It
    // ends our process threads, after which the rings are ours alone. A
    // server that does not answer keeps them until it does.
    for (jack_client_t* client : {client_, outClient_})
        if (client != nullptr) closeClientLocked(client);
    client_ = nullptr;
    outClient_ = nullptr;
    outActive_ = false;
    context_ = nullptr;
    outContext_ = nullptr;
    // We count what virtual sources had handed over and the server never
    // took.
    if (wasJoined && !exiting_)
        for (auto& [endpoint, port] : virtualPorts_)
            if (port.kind == EndpointKind::Source && port.link >= 0)
                bytesSentWhileAway_ += outputLinks_[static_cast<size_t>(port.link)].queuedBytes();
    for (auto& link : outputLinks_) link.forget();
    // Virtual ports are kept, and registered again when the server is back.
    for (auto& [endpoint, port] : virtualPorts_) {
        port.link = -1;
        layer_->setPublishedName(endpoint, this, std::string());
    }
    if (wasJoined && !exiting_) {
        away_ = true;
        report(Severity::Warning, name(),
               "left the JACK server%s; it is joined again once it answers (at a later lookup, or by itself while "
               "virtual ports are open)",
               serverAlive ? "" : ", which went away");
    }
    nextJoinAttempt_ = Clock::now() + kJoinInterval;
}

// ---- notifications from JACK's own thread, which only set flags ----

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
    std::string why;
    const jack::JackLibrary* library = jack::loadJackLibrary(why);
    if (library == nullptr) {
        // We say this once, in the shape "no JACK ports: WHY" that the
        // command-line tool prints under its list.
        report(Severity::Info, jack::kBackendName, "no JACK ports: %s (install libjack-jackd2-0 or pipewire-jack)",
               why.c_str());
        return nullptr;
    }
    return std::make_unique<jack::JackBackend>(*library);
}

}  // namespace midiplatform
