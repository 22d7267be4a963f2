// The server's ports are published as endpoints here, and looked at again
// when JACK says that ports came, went or were renamed. Ports of our own clients and
// the links of other processes that run this backend (PortNames.h) are left
// out.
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

#include "PortNames.h"

#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace midiplatform::jack {

namespace {

// How long after a port came or went the server may still list it as before.
// A port that went stays in jack_get_ports for a few cycles.
constexpr std::chrono::seconds kSettleWindow{1};
constexpr std::chrono::milliseconds kSettleRescanInterval{5};

}  // namespace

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
    // The client is the full name less ":short", because a client name may
    // hold a ':' of its own.
    std::string clientName = portName.substr(0, portName.find(':'));
    if (shortName != nullptr) {
        size_t shortLength = std::strlen(shortName);
        if (portName.size() > shortLength + 1 &&
            portName.compare(portName.size() - shortLength, shortLength, shortName) == 0 &&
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
        // We ask the server within a bound, as every call that waits for it
        // is.
        const JackLibrary& jack = jack_;
        jack_client_t* client = client_;
        auto uuid = std::make_shared<std::pair<bool, jack_uuid_t>>(false, 0);
        if (!hung_ &&
            boundedCall("asking for a client's name",
                        [&jack, client, clientName, uuid] {
                            if (char* uuidText = jack.jack_get_uuid_for_client_name(client, clientName.c_str())) {
                                uuid->first = jack.jack_uuid_parse(uuidText, &uuid->second) == 0;
                                jack.jack_free(uuidText);
                            }
                        }) &&
            uuid->first)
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
    // Our second client's ports are ours too. They are its links and the
    // ports of virtual sources, which the layer lists as themselves. We tell
    // them by their uuids, because PipeWire lets two clients share a name and
    // answers jack_port_is_mine only for the client that looked the port up.
    std::set<jack_uuid_t> ours;
    for (auto& link : outputLinks_)
        if (jack_port_t* port = link.port()) ours.insert(jack_.jack_port_uuid(port));
    if (const char** names = jack_.jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, 0)) {
        for (size_t i = 0; names[i] != nullptr; ++i) {
            jack_port_t* port = jack_.jack_port_by_name(client_, names[i]);
            if (port == nullptr || jack_.jack_port_is_mine(client_, port)) continue;
            if (ours.count(jack_.jack_port_uuid(port)) != 0) continue;
            // Another process's links carry its devices' traffic, so they are
            // not devices.
            if (isLinkPortName(jack_.jack_port_short_name(port))) continue;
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
                // The port was renamed, or its metadata changed. It is the same
                // port, so it keeps its reference.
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
            // Sends to it went somewhere until now, so we say once that they no
            // longer do.
            report(Severity::Warning, name(), "the JACK port %s went away: nothing sent to it goes anywhere now",
                   endpoint.portName.c_str());
            closeOutputLinkLocked(endpoint);
        }
    }
    endpoints_.erase(it);
}

// ---- notifications of ports from JACK's own thread, which only set flags ----

bool JackBackend::settling() const {
    // For a while after a port came or went, refreshes look again, because
    // the server may not list the change yet. Each looks a little after the
    // last scan, because a listing makes a refresh per endpoint.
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

}  // namespace midiplatform::jack
