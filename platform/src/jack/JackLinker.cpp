// This is the backend's side of the links. Each link is a port of ours,
// connected to one JACK port of another client. Input links are ports of our
// first client, and output links are ports of the second. The backend opens,
// drains and closes them here, runs the linker thread, and sends. A send
// hands the list to the destination's output link (JackLink.h).
#include "JackBackend.h"

#include "../Diagnostics.h"

#include "PortNames.h"

#include <pthread.h>

#include <chrono>
#include <thread>

namespace midiplatform::jack {

namespace {

// At exit, what was sent may take this long to leave. A server that runs no
// cycle for kCycleWait has stopped taking it.
constexpr std::chrono::seconds kDrainLimit{2};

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
    // connection, and events written to the port in the cycles until then
    // would reach nobody. The graph that clients read shows the connection
    // first. PipeWire shows it a little before its cycles carry it (an event
    // written in the very next cycle was seen lost), so a few cycles more
    // must pass.
    Clock::time_point deadline = waitDeadlineLocked(kCycleWait);
    while (jack_.jack_port_connected(port) <= 0 && !serverGone_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    uint64_t shown = outCycles_.load();
    deadline = waitDeadlineLocked(kCycleWait);
    while (outCycles_.load() < shown + kConnectionSettleCycles && !serverGone_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

bool JackBackend::openInputLinkLocked(Endpoint& endpoint) {
    int free = inputLinks_.freeSlot();
    if (free < 0) {
        report(Severity::Warning, name(), "cannot listen to %s: already %zu JACK sources open",
               endpoint.portName.c_str(), kMaxLinks);
        return false;
    }
    size_t index = static_cast<size_t>(free);
    jack_port_t* port = registerPort(client_, linkPortName(true, index), JackPortIsInput);
    if (port == nullptr) return false;
    inputLinks_[index].open(port, endpoint.ref);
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
    jack_port_t* port = link.withdrawPort();
    waitForCycleEnd(cycles_);
    if (port != nullptr) unregisterPort(client_, port);
    link.release();
}

bool JackBackend::openOutputLinkLocked(Endpoint& endpoint, uintptr_t tag) {
    int free = outputLinks_.freeSlot();
    if (free < 0) {
        report(Severity::Warning, name(), "cannot send to %s: already %zu JACK destinations open",
               endpoint.portName.c_str(), kMaxLinks);
        return false;
    }
    size_t index = static_cast<size_t>(free);
    OutputLink& link = outputLinks_[index];
    if (!link.makeRings()) return false;
    link.assign(tag, endpoint.portName);
    // The first send returns once its events are in the ring. The linker
    // thread makes the port, connects it and waits for it, and the process
    // thread takes the ring from the first cycle that the connection carries.
    link.beginOpening();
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
            // Without a linker thread, the sender waits for the connection,
            // as it would for its port's registration.
            finishOpeningLocked(index);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> jobsLock(linkerMutex_);
        linkerJobs_.emplace_back(index, outputLinks_[index].openings());
    }
    linkerWake_.notify_one();
}

jack_port_t* JackBackend::registerOutputPortLocked(size_t index) {
    OutputLink& link = outputLinks_[index];
    // The output client runs its cycles from its first port on.
    jack_port_t* port =
        activateOutputLocked() ? registerPort(outClient_, linkPortName(false, index), JackPortIsOutput) : nullptr;
    if (port == nullptr) {
        // None of it can go. We say so with its count, and the link closes,
        // so that the next send tries again.
        if (size_t unsent = link.queuedBytes())
            report(Severity::Warning, name(), "%zu bytes for %s not sent: no JACK port could be made for them", unsent,
                   link.portName().c_str());
        for (auto& [tag, endpoint] : endpoints_)
            if (endpoint.link == static_cast<int>(index) && endpoint.kind == EndpointKind::Destination)
                endpoint.link = -1;
        closeOutputLinkLocked(static_cast<int>(index));
        return nullptr;
    }
    link.setPort(port);
    if (!connect(outClient_, jack_.jack_port_name(port), link.portName())) {
        // What waited for the connection cannot go. The port takes what is
        // sent from now on, as a port that others may still connect.
        if (size_t unsent = link.queuedBytes()) {
            report(Severity::Warning, name(), "%zu bytes for %s not sent: the connection to it could not be made",
                   unsent, link.portName().c_str());
            link.resetRings();
        }
        link.setReady();
        return nullptr;
    }
    return port;
}

void JackBackend::finishOpeningLocked(size_t index) {
    OutputLink& link = outputLinks_[index];
    if (!link.opening() || client_ == nullptr) return;
    link.endOpeningJob();  // the linker's job for it is done
    jack_port_t* port = link.port();
    if (port == nullptr && (port = registerOutputPortLocked(index)) == nullptr) return;
    waitUntilConnected(port);
    link.setReady();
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
        // The link was closed, or a drain finished its opening, since the job
        // was asked for.
        auto current = [&] { return link.opening() && link.openings() == opening && client_ != nullptr; };
        jack_port_t* port = nullptr;
        {
            std::lock_guard<std::timed_mutex> lock(mutex_);
            if (!current()) continue;
            if ((port = registerOutputPortLocked(index)) == nullptr) continue;
        }
        // jack_connect returns before the server's process graph has the
        // connection, and events written in the cycles until then would reach
        // nobody. The graph that clients read shows it first. PipeWire shows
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
        link.setReady();
    }
}

void JackBackend::closeOutputLinkLocked(Endpoint& endpoint) {
    if (endpoint.link < 0) return;  // closed already, when its port could not be made
    closeOutputLinkLocked(endpoint.link);
    endpoint.link = -1;
}

void JackBackend::closeOutputLinkLocked(int index) {
    OutputLink& link = outputLinks_[static_cast<size_t>(index)];
    jack_port_t* port = link.withdrawPort();
    waitForCycleEnd(outCycles_);
    // A sender still filling the ring sees the port gone and stops.
    link.release();
    if (port != nullptr) unregisterPort(outClient_, port);
}

void JackBackend::drainLinkLocked(OutputLink& link) {
    // What the program pushed out leaves before the port does, as at exit,
    // and what it sent for later leaves at once. Then a cycle that writes
    // nothing runs, so that no reader sees the last events again while the
    // port leaves. A link that is still being connected is connected first.
    finishOpeningLocked(outputLinks_.indexOf(link));
    link.flushTimed();
    waitForOutputToLeave([&link] { return link.holdsAny(); });
    if (size_t left = link.queuedBytes())
        report(Severity::Warning, name(),
               "%zu bytes for %s not sent: the JACK server took nothing before it was closed", left,
               link.portName().c_str());
    link.stopWriting();
    if (!serverGone_.load()) waitForCycleEnd(outCycles_);
}

void JackBackend::waitForOutputToLeave(const std::function<bool()>& pending) {
    // The process thread empties the rings cycle by cycle, and the readers
    // take the last of it in the cycle after.
    Clock::time_point deadline = waitDeadlineLocked(kDrainLimit);
    uint64_t lastCycles = outCycles_.load();
    Clock::time_point lastProgress = Clock::now();
    while (pending() && !serverGone_.load() && Clock::now() < deadline) {
        if (outCycles_.load() != lastCycles) {
            lastCycles = outCycles_.load();
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > kCycleWait) {
            sawNoCycleLocked();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void JackBackend::drainOutputLocked() {
    // What senders handed over goes out before we leave, and what they sent
    // for later goes out at once too, because a note-off that never came
    // would leave its note sounding.
    for (auto& link : outputLinks_) link.flushTimed();
    // Links still being connected are connected first.
    for (size_t index = 0; index < outputLinks_.size(); ++index)
        if (outputLinks_[index].used() && outputLinks_[index].opening()) finishOpeningLocked(index);
    waitForOutputToLeave([this] {
        for (auto& link : outputLinks_)
            if (link.ready() && link.holdsAny()) return true;
        return false;
    });
    if (!serverGone_.load() && outActive_) waitForCycleEnd(outCycles_);
    for (auto& link : outputLinks_) {
        if (!link.ready() || !link.hasRings()) continue;
        if (size_t left = link.queuedBytes())
            report(Severity::Warning, name(), "%zu bytes for %s not sent: %s", left, link.portName().c_str(),
                   serverGone_.load() ? "the JACK server went away"
                                      : "the JACK server ran no cycle to take them before the program ended");
    }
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
    // shows no route from a program that closed its device. What was sent
    // goes out first.
    Clock::time_point started = Clock::now();
    std::lock_guard<std::timed_mutex> lock(mutex_);
    Patience patience(*this, started);
    if (client_ == nullptr) return;
    auto it = endpoints_.find(tag);
    if (it == endpoints_.end() || it->second.kind != EndpointKind::Destination || it->second.link < 0) return;
    OutputLink& link = outputLinks_[static_cast<size_t>(it->second.link)];
    // Another port of ours may have begun to send there since the layer
    // looked. Its list either goes in whole before this, or it finds the
    // link closing and waits on mutex_ for a fresh one, after what drains
    // here.
    link.unassign();
    drainLinkLocked(link);
    closeOutputLinkLocked(it->second);
}

// ---- sending ----

void JackBackend::send(MIDIEndpointRef, uintptr_t tag, const MIDIPacketList* list) {
    // A link that closed between the lookup and the write takes nothing, so
    // we look again, which opens a fresh one once the close is through.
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
        if (link->send(tag, list, *this)) return;
    }
    report(Severity::Warning, name(), "a list for a JACK destination not sent: its port kept closing under it");
}

}  // namespace midiplatform::jack
