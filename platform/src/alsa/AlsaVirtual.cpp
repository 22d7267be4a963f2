// Virtual endpoints. They are ports of ours that other sequencer clients see,
// read from and write to, one for each virtual source or destination.
#include "AlsaBackend.h"

#include "../Diagnostics.h"

#include <mach/mach_time.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>

namespace midiplatform::alsa {

std::string AlsaBackend::publishVirtual(MIDIEndpointRef endpoint, EndpointKind kind, const std::string& portName,
                                        std::string&) {
    auto port = std::make_shared<VirtualPort>();
    port->kind = kind;
    unsigned caps = kind == EndpointKind::Source ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                                 : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    if (kind == EndpointKind::Source) {
        int error = lib_->snd_midi_event_new(kSysExChunk, &port->link.parser);
        if (error < 0) {
            port->link.parser = nullptr;
            report("snd_midi_event_new", error);
            return std::string();
        }
    }
    // Registered before the port exists, so that the first event that
    // arrives at it finds its endpoint.
    std::lock_guard<std::mutex> lock(virtualMutex_);
    port->port = lib_->snd_seq_create_simple_port(
        seq_, portName.c_str(), caps,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port->port < 0) {
        report("snd_seq_create_simple_port \"" + portName + "\"", port->port);
        if (port->link.parser != nullptr) lib_->snd_midi_event_free(port->link.parser);
        return std::string();
    }
    virtualPorts_[endpoint] = port;
    if (kind == EndpointKind::Destination) {
        virtualDestinations_[port->port] = endpoint;
        stampPort(port->port);
    }
    // The sequencer keeps at most 63 characters of a port's name.
    return "ALSA port " + std::string(kClientName) + ":" + portName.substr(0, 63) + " (" +
           addressText(addressKey(ownClient_, port->port)) + ")";
}

void AlsaBackend::withdrawVirtual(MIDIEndpointRef endpoint) {
    std::shared_ptr<VirtualPort> port;
    {
        std::lock_guard<std::mutex> lock(virtualMutex_);
        auto it = virtualPorts_.find(endpoint);
        if (it == virtualPorts_.end()) return;
        port = it->second;
        virtualPorts_.erase(it);
        virtualDestinations_.erase(port->port);
    }
    // This waits for a send that is under way. The sequencer ends the port's
    // subscriptions with it.
    std::lock_guard<std::mutex> lock(port->link.mutex);
    port->withdrawn = true;
    // What the port scheduled on our queue leaves from this port, and the
    // sequencer drops it once the port is gone, so we say how much.
    auto& scheduled = port->link.scheduled;
    auto waiting = std::distance(scheduled.upper_bound(mach_absolute_time()), scheduled.end());
    if (waiting > 0) {
        midiplatform::report(Severity::Warning, name(),
                             "%ld MIDI events sent for a later time were not sent: their ALSA port closed first",
                             static_cast<long>(waiting));
        // They stay in the queue until their time, and they are not to be told of again at exit.
        std::lock_guard<std::mutex> doomedLock(virtualMutex_);
        withdrawnScheduled_.erase(withdrawnScheduled_.begin(), withdrawnScheduled_.upper_bound(mach_absolute_time()));
        try {
            withdrawnScheduled_.insert(scheduled.upper_bound(mach_absolute_time()), scheduled.end());
        } catch (const std::bad_alloc&) {
            // Without memory the exit may count some of them once more.
        }
    }
    scheduled.clear();
    int error = lib_->snd_seq_delete_simple_port(seq_, port->port);
    if (error < 0) report("snd_seq_delete_simple_port " + addressText(addressKey(ownClient_, port->port)), error);
    if (port->link.parser != nullptr) lib_->snd_midi_event_free(port->link.parser);
    port->link.parser = nullptr;
}

MIDIEndpointRef AlsaBackend::virtualDestinationAt(int port) {
    std::lock_guard<std::mutex> lock(virtualMutex_);
    auto it = virtualDestinations_.find(port);
    return it != virtualDestinations_.end() ? it->second : 0;
}

void AlsaBackend::sendFromVirtual(MIDIEndpointRef source, const MIDIPacketList* list) {
    std::shared_ptr<VirtualPort> port;
    {
        std::lock_guard<std::mutex> lock(virtualMutex_);
        auto it = virtualPorts_.find(source);
        if (it == virtualPorts_.end() || it->second->kind != EndpointKind::Source) return;
        port = it->second;
    }
    std::lock_guard<std::mutex> lock(port->link.mutex);
    if (port->withdrawn) return;
    Room room = subscribersOf(port->port);
    encodeAndWrite(port->link, list, Target{port->port, 0, true}, room);
}

}  // namespace midiplatform::alsa
