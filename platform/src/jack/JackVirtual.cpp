// The virtual endpoints of the layer's clients are ports of ours, which
// other clients connect to. A virtual source's port is an output link of the
// second client ("NAME out"), and a virtual destination's port is an input
// link of the first. Unlike the links to other clients' ports, we connect them to
// nothing. Each keeps its place in virtualPorts_ while the server is away and
// is registered again when it is back.
#include "JackBackend.h"

#include "../Diagnostics.h"

#include "PortNames.h"

#include <cstdio>
#include <cstring>

namespace midiplatform::jack {

namespace {

// How many ports of one name a client may hold. A second virtual endpoint of
// the same name gets " 2", and so on, up to " 16".
constexpr int kSameNameLimit = 16;
constexpr size_t kSameNameSuffixRoom = 3;

// An output link's destination tag for a virtual source. It lies apart from
// the tags of the server's endpoints, which count up from 1.
uintptr_t virtualSourceTag(MIDIEndpointRef endpoint) { return (uintptr_t(1) << 40) | endpoint; }

}  // namespace

std::string JackBackend::publishVirtual(MIDIEndpointRef endpoint, EndpointKind kind, const std::string& portName,
                                        std::string& refusal) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    refusal = refusalOfName(portName);
    if (!refusal.empty()) return std::string();
    VirtualPort& port = virtualPorts_[endpoint];
    port.kind = kind;
    port.name = portName;
    virtualPortCount_ = virtualPorts_.size();
    if (client_ == nullptr || serverGone_.load()) {
        wakeReader();  // which looks for it again, if it went away
        return std::string();
    }
    std::string published = registerVirtualLocked(endpoint, port, refusal);
    if (!refusal.empty()) {
        virtualPorts_.erase(endpoint);
        virtualPortCount_ = virtualPorts_.size();
    }
    return published;
}

std::string JackBackend::refusalOfName(const std::string& portName) const {
    if (portName.empty()) return "JACK takes no port without a name";
    if (isLinkPortName(portName.c_str()))
        return "\"" + portName + "\" has the form of the names that tessmidi gives its own JACK ports (~in_N, ~out_N)";
    // The longest full name that both JACK servers keep whole (jackd2 cuts
    // longer ones short without a word, PipeWire's JACK at 512 bytes).
    // It is counted with the longest client name we may be given, and with
    // room for " 16", so that a name that fits now fits after any rejoin.
    size_t fullLimit = static_cast<size_t>(jack_.jack_port_name_size() - jack_.jack_client_name_size()) - 1;
    size_t clientRoom = clientName_.size() + std::strlen(kOutputClientSuffix) + kUniqueSuffixRoom + 1;
    size_t limit = fullLimit > clientRoom + kSameNameSuffixRoom ? fullLimit - clientRoom - kSameNameSuffixRoom : 0;
    if (portName.size() > limit) {
        char why[160];
        std::snprintf(why, sizeof why, "the name is %zu bytes long, and JACK takes at most %zu here", portName.size(),
                      limit);
        return why;
    }
    return std::string();
}

std::string JackBackend::registerVirtualPortsLocked() {
    std::string registered;
    for (auto& [endpoint, port] : virtualPorts_) {
        if (port.link >= 0) continue;
        std::string why;
        std::string where = registerVirtualLocked(endpoint, port, why);
        layer_->setPublishedName(endpoint, this, where);
        if (!why.empty())
            report(Severity::Warning, name(), "cannot publish \"%s\": %s", port.name.c_str(), why.c_str());
        if (where.empty()) continue;
        if (!registered.empty()) registered += ", ";
        registered += where.substr(std::strlen("JACK port "));
    }
    return registered;
}

std::string JackBackend::registerVirtualLocked(MIDIEndpointRef endpoint, VirtualPort& virtualPort, std::string& why) {
    bool source = virtualPort.kind == EndpointKind::Source;
    int index = source ? outputLinks_.freeSlot(true) : inputLinks_.freeSlot(true);
    if (index < 0) {
        why = "already " + std::to_string(kMaxVirtualPorts) + " virtual " + (source ? "sources" : "destinations") +
              " published in JACK";
        return std::string();
    }
    jack_client_t* client = source ? outClient_ : client_;
    if (source) {
        // Other programs connect to it, so its client must run cycles.
        if (!activateOutputLocked()) return std::string();
        if (!outputLinks_[static_cast<size_t>(index)].makeRings()) {
            why = "no memory for its rings";
            return std::string();
        }
    }
    // The full name from the client's name as JACK has it now, which a server
    // may have made unique. A name may be taken by a port that the server
    // still lists, or (PipeWire's JACK allows two of one name) by one of ours.
    std::string clientName = jack_.jack_get_client_name(client);
    std::string shortName;
    std::string fullName;
    bool free = false;
    for (int attempt = 1; attempt <= kSameNameLimit && !free; ++attempt) {
        shortName = attempt == 1 ? virtualPort.name : virtualPort.name + " " + std::to_string(attempt);
        fullName = clientName + ":" + shortName;
        free = jack_.jack_port_by_name(client, fullName.c_str()) == nullptr;
        for (auto& [other, known] : virtualPorts_)
            if (known.link >= 0 && known.kind == virtualPort.kind && known.shortName == shortName) free = false;
    }
    if (!free) {
        why = "already " + std::to_string(kSameNameLimit) + " JACK ports called \"" + virtualPort.name +
              "\" (up to \"" + shortName + "\")";
        return std::string();
    }
    jack_port_t* port = registerPort(client, shortName, source ? JackPortIsOutput : JackPortIsInput);
    if (port == nullptr) {
        why = "JACK did not register the port " + fullName;
        return std::string();
    }
    // We take the name as the server has it, because PipeWire's JACK appends
    // "-N" to a full name that a client of the same name has already.
    if (const char* registered = jack_.jack_port_name(port)) fullName = registered;
    if (source) {
        OutputLink& link = outputLinks_[static_cast<size_t>(index)];
        link.assign(virtualSourceTag(endpoint), fullName);
        link.publish(port);
    } else {
        // The layer hands its input to the destination's callback.
        inputLinks_[static_cast<size_t>(index)].open(port, endpoint);
        wakeReader();
    }
    virtualPort.link = index;
    virtualPort.shortName = shortName;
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
    // After the last one, nothing more can be sent while the server is away.
    if (virtualPorts_.empty()) reportSentWhileAway();
}

void JackBackend::sendFromVirtual(MIDIEndpointRef source, const MIDIPacketList* list) {
    // Between two servers nothing is taken. We count it without the lock,
    // which a join may hold.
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
                // The server is gone and not yet left. What is sent now is
                // counted with what the ring still holds.
                away_ = true;
                countAway();
            }
            return;
        }
        auto it = virtualPorts_.find(source);
        if (it == virtualPorts_.end() || it->second.kind != EndpointKind::Source || it->second.link < 0) return;
        link = &outputLinks_[static_cast<size_t>(it->second.link)];
    }
    link->send(virtualSourceTag(source), list, *this);
}

}  // namespace midiplatform::jack
