// Virtual endpoints of the layer's clients as ports of ours, which other
// clients connect to: a virtual source's port is an output link of the
// second client ("NAME out"), a virtual destination's an input link of the
// first. Unlike the links to other clients' ports, we connect them to
// nothing. Each keeps its place in virtualPorts_ while the server is away and
// is registered again when it is back.
#include "JackBackend.h"

#include "../Diagnostics.h"

#include <cstring>

namespace midiplatform::jack {

namespace {

// Ports of one name that a client may hold: a second virtual endpoint of the
// same name gets " 2", and so on.
constexpr int kSameNameLimit = 16;

// An output link's destination tag for a virtual source: apart from the tags
// of the server's endpoints, which count up from 1.
uintptr_t virtualSourceTag(MIDIEndpointRef endpoint) { return (uintptr_t(1) << 40) | endpoint; }

}  // namespace

std::string JackBackend::publishVirtual(MIDIEndpointRef endpoint, EndpointKind kind, const std::string& portName) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    VirtualPort& port = virtualPorts_[endpoint];
    port.kind = kind;
    port.name = portName;
    virtualPortCount_ = virtualPorts_.size();
    if (client_ == nullptr || serverGone_.load()) {
        wakeReader();  // which looks for a server from now on
        return std::string();
    }
    return registerVirtualLocked(endpoint, port);
}

std::string JackBackend::registerVirtualPortsLocked() {
    std::string registered;
    for (auto& [endpoint, port] : virtualPorts_) {
        if (port.link >= 0) continue;
        std::string where = registerVirtualLocked(endpoint, port);
        layer_->setPublishedName(endpoint, this, where);
        if (where.empty()) continue;
        if (!registered.empty()) registered += ", ";
        registered += where.substr(std::strlen("JACK port "));
    }
    return registered;
}

std::string JackBackend::registerVirtualLocked(MIDIEndpointRef endpoint, VirtualPort& virtualPort) {
    bool source = virtualPort.kind == EndpointKind::Source;
    int index = source ? freeLinkLocked(outputLinks_) : freeLinkLocked(inputLinks_);
    if (index < 0) {
        report(Severity::Warning, name(), "cannot publish \"%s\": already %zu JACK ports of ours that way",
               virtualPort.name.c_str(), kMaxLinks);
        return std::string();
    }
    jack_client_t* client = source ? outClient_ : client_;
    if (source) {
        OutputLink& link = outputLinks_[static_cast<size_t>(index)];
        if (link.ring == nullptr) link.ring = jack_.jack_ringbuffer_create(kOutputRingBytes);
        if (link.ring == nullptr) return std::string();
    }
    // The full name from the client's name as JACK has it now, which a server
    // may have made unique.
    std::string clientName = jack_.jack_get_client_name(client);
    std::string shortName;
    std::string fullName;
    for (int attempt = 1; attempt <= kSameNameLimit; ++attempt) {
        shortName = attempt == 1 ? virtualPort.name : virtualPort.name + " " + std::to_string(attempt);
        fullName = clientName + ":" + shortName;
        if (jack_.jack_port_by_name(client, fullName.c_str()) == nullptr) break;
    }
    jack_port_t* port = registerPort(client, shortName, source ? JackPortIsOutput : JackPortIsInput);
    if (port == nullptr) return std::string();
    if (source) {
        OutputLink& link = outputLinks_[static_cast<size_t>(index)];
        {
            std::lock_guard<std::mutex> sendLock(link.sendMutex);
            link.destination = virtualSourceTag(endpoint);
            link.portName = fullName;
            link.vanishReported = false;
            link.splitter.reset();
        }
        link.used = true;
        link.port.store(port);
        link.ready.store(true);
    } else {
        InputLink& link = inputLinks_[static_cast<size_t>(index)];
        link.used = true;
        link.source = endpoint;  // the layer hands its input to the destination's callback
        link.port.store(port);
        wakeReader();
    }
    virtualPort.link = index;
    return "JACK port " + fullName;
}

void JackBackend::unregisterVirtualLocked(VirtualPort& port) {
    if (port.link < 0) return;
    if (port.kind == EndpointKind::Source) {
        drainLinkLocked(outputLinks_[static_cast<size_t>(port.link)]);
        closeOutputLinkLocked(port.link);
    } else {
        closeInputLinkLocked(port.link);
    }
    port.link = -1;
}

void JackBackend::withdrawVirtual(MIDIEndpointRef endpoint) {
    Clock::time_point started = Clock::now();
    std::lock_guard<std::timed_mutex> lock(mutex_);
    Patience patience(*this, started);
    auto it = virtualPorts_.find(endpoint);
    if (it == virtualPorts_.end()) return;
    if (client_ != nullptr) unregisterVirtualLocked(it->second);
    virtualPorts_.erase(it);
    virtualPortCount_ = virtualPorts_.size();
    // The last one: nothing more can be sent while the server is away.
    if (virtualPorts_.empty()) reportSentWhileAway();
}

void JackBackend::sendFromVirtual(MIDIEndpointRef source, const MIDIPacketList* list) {
    // Between two servers nothing is taken: counted, without the lock, which
    // a join may hold.
    auto countAway = [this, list] {
        if (!away_.load()) return false;
        uint64_t bytes = 0;
        const MIDIPacket* packet = &list->packet[0];
        for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) bytes += packet->length;
        bytesSentWhileAway_ += bytes;
        return true;
    };
    if (countAway()) return;
    OutputLink* link = nullptr;
    {
        std::lock_guard<std::timed_mutex> lock(mutex_);
        if (client_ == nullptr || serverGone_.load()) {
            if (everJoined_ && !exiting_) {
                // Gone, and not yet left: counted with what the ring still holds.
                away_ = true;
                countAway();
            }
            return;
        }
        auto it = virtualPorts_.find(source);
        if (it == virtualPorts_.end() || it->second.kind != EndpointKind::Source || it->second.link < 0) return;
        link = &outputLinks_[static_cast<size_t>(it->second.link)];
    }
    sendThrough(*link, virtualSourceTag(source), list);
}

}  // namespace midiplatform::jack
