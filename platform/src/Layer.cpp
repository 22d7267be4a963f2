// The layer's object table. It holds clients, ports and endpoints, their
// references and properties and connections, and it disposes of each. The
// delivery of what they send and receive is in LayerDelivery.cpp.
#include "Layer.h"

#include "Backend.h"
#include "FaultInjection.h"

#include <algorithm>
#include <new>

namespace midiplatform {

namespace {

// Null reads as an empty string, so an absent client or port name needs no check in the callers.
// The length counts UTF-16 units, not characters, so a character outside the BMP takes two places.
std::u16string unitsOf(CFStringRef string) {
    if (string == nullptr) return std::u16string();
    CFIndex length = CFStringGetLength(string);
    std::u16string units(static_cast<size_t>(length), u'\0');
    if (length > 0) CFStringGetCharacters(string, CFRangeMake(0, length), reinterpret_cast<UniChar*>(&units[0]));
    return units;
}

// The caller owns the returned string and must release it or hand it on, as stringProperty() does.
// The result can be null.
CFStringRef makeString(const std::u16string& units) {
    return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(units.data()),
                                        static_cast<CFIndex>(units.size()));
}

}  // namespace

// CoreFoundation does the decoding. Bytes that are not valid UTF-8 give a null string, which
// unitsOf() turns into an empty one; CFRelease() must not be given null, hence the check.
std::u16string toUtf16(const std::string& utf8) {
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, utf8.c_str(), kCFStringEncodingUTF8);
    std::u16string units = unitsOf(string);
    if (string != nullptr) CFRelease(string);
    return units;
}

std::string toUtf8(const std::u16string& units) {
    std::string text;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;  // No UTF-8 stands for a lone surrogate.
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

Layer& Layer::instance() {
    // It is never destroyed, because the delivery thread and backend threads
    // may still run while static destructors do at process exit.
    static Layer* layer = new Layer();
    return *layer;
}

// Count 0, so the first wait sleeps until somebody posts; the middle 0 keeps the semaphore private
// to this process.
Layer::Layer() { sem_init(&notifierWake_, 0, 0); }

// Returns a copy made under the name's own mutex. start() has let go of that mutex before it runs
// the backends, so a backend may ask for the name from its own start().
std::string Layer::programName() {
    std::lock_guard<std::mutex> lock(programNameMutex_);
    return programName_;
}

// Runs once, inside the call_once of ensureStarted(); other threads making their first call wait
// there until it is done. Marking the name as settled comes first, so that the name backends read
// cannot change later.
void Layer::start() {
    {
        std::lock_guard<std::mutex> lock(programNameMutex_);
        programNamed_ = true;
    }
    try {
        deliveryThread_ = std::thread(&Layer::deliveryLoop, this);
        // Taken before detach(), after which the thread object no longer knows its id. The waits
        // in the dispose calls compare against it to recognise a call made from a read callback.
        deliveryThreadId_ = deliveryThread_.get_id();
        deliveryThread_.detach();
    } catch (...) {
        // Without the thread nothing will be delivered, but sends and lookups
        // work.
    }
    // Backends publish endpoints through addEndpoint(), which takes the
    // lock, so none of them may call a CoreMIDI function from start().
    for (auto& backend : makeBackends()) {
        // A CoreMIDI call from here would enter ensureStarted() again inside its own call_once and
        // never return. A backend whose start() returns false is not kept and is destroyed with
        // the temporary list.
        if (backend && backend->start(*this)) backends_.push_back(std::move(backend));
    }
}

// Must be called without mutex_, because a backend that finds a change calls addEndpoint() or
// removeEndpoint(), which take it. The list itself needs no lock here: start() has filled it by
// the time ensureStarted() returns.
void Layer::refreshBackends() {
    ensureStarted();
    for (auto& backend : backends_) backend->refresh();
}

MIDIObjectRef Layer::nextRef(bool highBit) {
    // References are never reused while the process lives. Endpoints carry
    // bit 31, so that every caller that widens a reference meets a negative
    // one.
    if (highBit) return 0x80000000u | (++highCounter_ & 0x7FFFFFFFu);
    // Clients and ports stay between 0x00001000 and 0x7FFFFFFF, so bit 31 is never set; the first
    // one gets 0x00001001 and the first endpoint 0x80000001. Neither form can yield 0, which
    // endpointAt() uses for "no endpoint".
    return 0x00001000u + (++lowCounter_ % (0x80000000u - 0x00001000u));
}

// find() returns a reference, so a miss needs a null pointer that outlives the call.
const Layer::ObjectPtr Layer::noObject_;

std::vector<MIDIEndpointRef>& Layer::endpointsOf(EndpointKind kind) {
    return kind == EndpointKind::Source ? sources_ : destinations_;
}

// The reference is set before the object becomes reachable through the table. A new endpoint also
// wakes the notification thread; clients and ports do not, since only endpoint changes are
// announced.
MIDIObjectRef Layer::enterLocked(const ObjectPtr& object) {
    object->ref = nextRef(object->kind == Kind::Endpoint);
    objects_[object->ref] = object;
    if (object->kind == Kind::Endpoint) {
        endpointsOf(object->endpointKind).push_back(object->ref);
        wakeNotifierLocked();
    }
    return object->ref;
}

// An endpoint of a backend has client 0, which no object bears, so nothing happens for it. The
// same holds for a client whose list disposeClient() has already taken away.
void Layer::disownLocked(const Object& object) {
    if (const ObjectPtr& client = find(object.client, Kind::Client)) {
        auto& owned = client->owned;
        owned.erase(std::remove(owned.begin(), owned.end(), object.ref), owned.end());
    }
}

// ---- Endpoints ----

MIDIEndpointRef Layer::addEndpoint(Backend* owner, EndpointKind kind, Properties properties, uintptr_t tag) {
    // There is no ensureStarted() here: backends call this from their start(), while the call_once
    // is still running. The object is built before the lock is taken, as nobody else can see it
    // yet.
    auto endpoint = std::make_shared<Object>();
    endpoint->kind = Kind::Endpoint;
    endpoint->endpointKind = kind;
    endpoint->backend = owner;
    endpoint->tag = tag;
    auto name = properties.find(u"name");
    // Copied out before the map is moved from on the next line; without a "name" key the name
    // stays empty.
    if (name != properties.end()) endpoint->name = name->second;
    endpoint->properties = std::move(properties);
    std::lock_guard<std::mutex> lock(mutex_);
    return enterLocked(endpoint);
}

// The caller must pass its own share of the endpoint, not the reference that find() returns: that
// one lives in the table and dies with the erase below, while the endpoint is still used after it.
void Layer::eraseEndpointLocked(const ObjectPtr& endpoint) {
    // A vanished source has no listeners left to tell, so its connections just go.
    auto& list = endpointsOf(endpoint->endpointKind);
    list.erase(std::remove(list.begin(), list.end(), endpoint->ref), list.end());
    wakeNotifierLocked();
    endpoint->connections.clear();
    if (endpoint->sink) disposeSinkLocked(*endpoint->sink);
    objects_.erase(endpoint->ref);
    disownLocked(*endpoint);
}

void Layer::removeEndpoint(MIDIEndpointRef ref) {
    std::unique_lock<std::mutex> lock(mutex_);
    // "auto" copies the pointer and so keeps the endpoint alive past its erasure. A reference that
    // is already gone is ignored.
    if (auto endpoint = find(ref, Kind::Endpoint)) {
        eraseEndpointLocked(endpoint);
        // The wait comes after the sink is marked disposed and emptied. On return its read
        // callback is no longer running, unless this is called from the delivery thread itself.
        if (endpoint->sink) waitUntilNotDeliveringLocked(lock, endpoint->sink);
    }
}

// The new map replaces the old one whole, so a key it lacks becomes an unknown property. Only the
// name survives the absence of its key.
void Layer::setEndpointProperties(MIDIEndpointRef ref, Properties properties) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto endpoint = find(ref, Kind::Endpoint);
    if (!endpoint) return;
    auto name = properties.find(u"name");
    if (name != properties.end()) endpoint->name = name->second;
    endpoint->properties = std::move(properties);
}

ItemCount Layer::endpointCount(EndpointKind kind) {
    refreshBackends();
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<ItemCount>(endpointsOf(kind).size());
}

// The refresh may change the list between two calls, so an index that was below an earlier
// endpointCount() can now be past the end; it then yields 0.
MIDIEndpointRef Layer::endpointAt(EndpointKind kind, ItemCount index) {
    refreshBackends();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& list = endpointsOf(kind);
    return index < list.size() ? list[index] : 0;
}

// The answer is copied under the lock and the CoreFoundation string made after it. *value is
// written only on success, and the caller then owns the string.
OSStatus Layer::stringProperty(MIDIObjectRef ref, CFStringRef key, CFStringRef* value) {
    ensureStarted();
    if (key == nullptr || value == nullptr) return kParamErr;
    std::u16string wanted = unitsOf(key);
    std::u16string answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(ref);
        if (it == objects_.end()) return kMIDIObjectNotFound;
        const Object& object = *it->second;
        if (object.kind == Kind::Endpoint) {
            auto property = object.properties.find(wanted);
            if (property == object.properties.end()) return kMIDIUnknownProperty;
            answer = property->second;
        } else {
            // Clients and ports have no property map: "name" is all they answer to, and "model" on
            // a port gives kMIDIUnknownProperty.
            if (wanted != u"name") return kMIDIUnknownProperty;
            answer = object.name;
        }
    }
    CFStringRef string = makeString(answer);
    if (string == nullptr) return kMIDIUnknownProperty;
    *value = string;
    return noErr;
}

// ---- Clients and ports ----

OSStatus Layer::createClient(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon,
                             MIDIClientRef* outClient) {
    {
        // A program that makes its client before anything else names the
        // layer's presence in other systems (a JACK client) after itself.
        std::lock_guard<std::mutex> lock(programNameMutex_);
        if (!programNamed_ && name != nullptr) programName_ = toUtf8(unitsOf(name));
        programNamed_ = true;
    }
    ensureStarted();
    if (outClient == nullptr) return kParamErr;
    if (injectedFailure(FaultSite::Object)) throw std::bad_alloc();
    auto client = std::make_shared<Object>();
    client->kind = Kind::Client;
    client->name = unitsOf(name);
    client->notifyProc = notifyProc;
    client->notifyRefCon = notifyRefCon;
    if (notifyProc != nullptr) startNotifier();
    std::lock_guard<std::mutex> lock(mutex_);
    *outClient = enterLocked(client);
    if (!firstClientMade_) adoptRunLoopLocked();
    return noErr;
}

void Layer::disposeSinkLocked(Sink& sink) {
    sink.disposed = true;
    for (auto& batch : sink.pending) giveSpareLocked(std::move(batch.bytes));
    sink.pending.clear();
    sink.pendingBytes = 0;
    sink.timed.clear();
    drained_.notify_all();
}

void Layer::waitUntilNotDeliveringLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sink>& sink) {
    // A callback may dispose of its own port or client, and it cannot wait for
    // itself. A callback that runs on a backend's thread calls nothing back,
    // so the delivery thread may wait for it. A callback held past its
    // dispose, which only fault injection does, is not waited for.
    std::thread::id self = std::this_thread::get_id();
    bool onDeliveryThread = self == deliveryThreadId_;
    delivered_.wait(lock, [&] {
        if (sink->heldPastDispose) return true;
        return (onDeliveryThread || delivering_ != sink) &&
               (sink->directOn == std::thread::id() || sink->directOn == self);
    });
}

bool Layer::deliveringDirectlyToLocked(MIDIClientRef client) const {
    std::thread::id self = std::this_thread::get_id();
    for (const auto& sink : deliveringDirectly_)
        if (sink->client == client && sink->directOn != self) return true;
    return false;
}

void Layer::waitUntilClientIdleLocked(std::unique_lock<std::mutex>& lock, MIDIClientRef client) {
    bool onDeliveryThread = std::this_thread::get_id() == deliveryThreadId_;
    delivered_.wait(lock, [&] {
        bool queuedIdle =
            onDeliveryThread || !delivering_ || delivering_->client != client || delivering_->heldPastDispose;
        return queuedIdle && !deliveringDirectlyToLocked(client);
    });
}

// Runs under the lock, so it calls no backend: it records in `changed` and `unused` what the
// backends must hear, and the caller passes that on after unlocking. `port` must be the caller's
// own share, since the table's goes first.
void Layer::disposePortLocked(const ObjectPtr& port, std::vector<std::pair<ObjectPtr, int>>& changed,
                              std::vector<UnusedDestination>& unused) {
    objects_.erase(port->ref);
    if (port->kind == Kind::OutputPort) {
        // A send still under way finishes first, and its sender lets go then.
        port->disposed = true;
        // The flag is set before the count is read. A send that ends later therefore finds the
        // flag, and one that ended earlier is seen here as 0, so the destinations are let go
        // either way.
        if (port->sending == 0) unusedDestinationsLocked(*port, unused);
    }
    if (port->kind == Kind::InputPort) {
        disposeSinkLocked(*port->sink);
        // Connections are kept at the sources, not at the port, so each source has to be searched.
        for (MIDIEndpointRef sourceRef : sources_) {
            auto source = find(sourceRef, Kind::Endpoint);
            if (!source) continue;
            auto& connections = source->connections;
            auto before = connections.size();
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [&](const Connection& c) { return c.port == port->ref; }),
                              connections.end());
            // Virtual sources have no backend to tell. If a client with two ports on one source is
            // disposed, the source is entered twice, with counts 1 and then 0, and the backend
            // hears them in that order.
            if (connections.size() != before && source->backend != nullptr)
                changed.emplace_back(source, static_cast<int>(connections.size()));
        }
    }
}

void Layer::unusedDestinationsLocked(Object& port, std::vector<UnusedDestination>& unused) {
    // This is called once the port is out of the table, so only the others
    // count.
    for (MIDIEndpointRef ref : port.sentTo) {
        Object* destination = find(ref, Kind::Endpoint).get();
        if (destination == nullptr) continue;
        bool used = false;
        for (const auto& [otherRef, other] : objects_) {
            if (other->kind != Kind::OutputPort) continue;
            const auto& sentTo = other->sentTo;
            if (std::find(sentTo.begin(), sentTo.end(), ref) != sentTo.end()) {
                used = true;
                break;
            }
        }
        // If ports A and B both sent to a destination, disposing of A finds it in B's list and
        // reports nothing; disposing of B then reports it. Reference and tag are copied, so the
        // report stands even if the endpoint vanishes before it is passed on.
        if (!used) unused.push_back({destination->backend, ref, destination->tag});
    }
    // Emptied so that a second call for the same port reports nothing twice.
    port.sentTo.clear();
}

void Layer::releaseDestinations(const std::vector<UnusedDestination>& unused) {
    for (const auto& destination : unused) destination.backend->destinationUnused(destination.ref, destination.tag);
}

// Call without the lock. Each entry has a backend, as disposePortLocked() leaves out those
// without, and holds a share that keeps the source alive if it is removed meanwhile.
void Layer::notifyConnections(const std::vector<std::pair<ObjectPtr, int>>& changed) {
    for (const auto& [source, count] : changed) source->backend->connectionsChanged(source->ref, source->tag, count);
}

OSStatus Layer::disposeClient(MIDIClientRef ref) {
    ensureStarted();
    std::vector<std::pair<ObjectPtr, int>> changed;
    std::vector<UnusedDestination> unused;
    std::vector<MIDIEndpointRef> virtualEndpoints;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto client = find(ref, Kind::Client);
        if (!client) return kMIDIInvalidClient;
        std::vector<MIDIObjectRef> owned;
        // Taken out of the client first, because eraseEndpointLocked() removes entries from
        // client->owned, which would upset a loop over that same vector.
        owned.swap(client->owned);
        for (MIDIObjectRef ownedRef : owned) {
            auto it = objects_.find(ownedRef);
            if (it == objects_.end()) continue;
            ObjectPtr object = it->second;
            if (object->kind == Kind::Endpoint) {
                eraseEndpointLocked(object);
                virtualEndpoints.push_back(object->ref);
            } else {
                disposePortLocked(object, changed, unused);
            }
        }
        objects_.erase(ref);
        // Everything is out of the table by now, so these waits only see off callbacks already
        // running. After them the program can free what its refCons point to, except when it
        // disposes of the client from within a callback.
        waitUntilClientIdleLocked(lock, ref);
        waitUntilNotNotifyingLocked(lock, ref);
    }
    withdrawVirtual(virtualEndpoints);
    notifyConnections(changed);
    releaseDestinations(unused);
    return noErr;
}

// The sink is an object of its own, shared by the port or endpoint, its connections and the
// delivery thread, so it can outlive the port's entry in the table.
std::shared_ptr<Layer::Sink> Layer::makeSink(MIDIClientRef client, MIDIReadProc readProc, void* refCon) {
    auto sink = std::make_shared<Sink>();
    sink->readProc = readProc;
    sink->refCon = refCon;
    sink->client = client;
    return sink;
}

OSStatus Layer::adopt(MIDIClientRef clientRef, ObjectPtr object, MIDIObjectRef* out) {
    if (injectedFailure(FaultSite::Object)) throw std::bad_alloc();
    object->client = clientRef;
    std::lock_guard<std::mutex> lock(mutex_);
    // This refers to the entry inside objects_, which stays valid although enterLocked() inserts
    // into the same map: an unordered_map may rehash, but its elements do not move. With an
    // unknown client nothing is entered and *out is left as it was.
    const ObjectPtr& client = find(clientRef, Kind::Client);
    if (!client) return kMIDIInvalidClient;
    *out = enterLocked(object);
    client->owned.push_back(object->ref);
    return noErr;
}

OSStatus Layer::createInputPort(MIDIClientRef clientRef, CFStringRef name, MIDIReadProc readProc, void* refCon,
                                MIDIPortRef* outPort) {
    ensureStarted();
    if (outPort == nullptr || readProc == nullptr) return kParamErr;
    auto port = std::make_shared<Object>();
    port->kind = Kind::InputPort;
    port->name = unitsOf(name);
    // The client reference is not checked yet; adopt() does that, and on failure port and sink are
    // simply dropped.
    port->sink = makeSink(clientRef, readProc, refCon);
    return adopt(clientRef, std::move(port), outPort);
}

OSStatus Layer::createOutputPort(MIDIClientRef clientRef, CFStringRef name, MIDIPortRef* outPort) {
    ensureStarted();
    if (outPort == nullptr) return kParamErr;
    auto port = std::make_shared<Object>();
    port->kind = Kind::OutputPort;
    port->name = unitsOf(name);
    return adopt(clientRef, std::move(port), outPort);
}

OSStatus Layer::disposePort(MIDIPortRef ref) {
    ensureStarted();
    std::vector<std::pair<ObjectPtr, int>> changed;
    std::vector<UnusedDestination> unused;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = objects_.find(ref);
        // Looked up directly, since find() accepts one kind only and either kind of port will do.
        if (it == objects_.end() || (it->second->kind != Kind::InputPort && it->second->kind != Kind::OutputPort))
            return kMIDIInvalidPort;
        // A share of its own, because disposePortLocked() erases the table's.
        ObjectPtr port = it->second;
        disownLocked(*port);
        disposePortLocked(port, changed, unused);
        if (port->sink) waitUntilNotDeliveringLocked(lock, port->sink);
    }
    notifyConnections(changed);
    releaseDestinations(unused);
    return noErr;
}

OSStatus Layer::connectSource(MIDIPortRef portRef, MIDIEndpointRef sourceRef, void* connRefCon) {
    ensureStarted();
    ObjectPtr source;
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto port = find(portRef, Kind::InputPort);
        if (!port) return kMIDIInvalidPort;
        source = find(sourceRef, Kind::Endpoint);
        if (!source) return kMIDIUnknownEndpoint;
        if (source->endpointKind != EndpointKind::Source) return kMIDIWrongEndpointType;
        auto& connections = source->connections;
        auto existing = std::find_if(connections.begin(), connections.end(),
                                     [&](const Connection& c) { return c.port == portRef; });
        if (existing != connections.end()) {
            // Connecting a port again only replaces its refCon. A source thus has at most one
            // connection per port, and the backend is not told, as the count is unchanged.
            existing->connRefCon = connRefCon;
            return noErr;
        }
        connections.push_back(Connection{port->sink, portRef, connRefCon});
        count = static_cast<int>(connections.size());
    }
    // Outside the lock, as the backend may call back into the layer; the share in `source` keeps
    // the object alive for it.
    if (source->backend != nullptr) source->backend->connectionsChanged(source->ref, source->tag, count);
    return noErr;
}

OSStatus Layer::disconnectSource(MIDIPortRef portRef, MIDIEndpointRef sourceRef) {
    ensureStarted();
    ObjectPtr source;
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = find(sourceRef, Kind::Endpoint);
        if (!source) return kMIDIUnknownEndpoint;
        auto& connections = source->connections;
        auto before = connections.size();
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [&](const Connection& c) { return c.port == portRef; }),
                          connections.end());
        // The port is not looked up, so an unknown port gives this answer too, as does a
        // destination, which never has connections. Lists already pending in the port's sink are
        // not touched.
        if (connections.size() == before) return kMIDINoConnection;
        count = static_cast<int>(connections.size());
    }
    if (source->backend != nullptr) source->backend->connectionsChanged(source->ref, source->tag, count);
    return noErr;
}

// ---- Virtual endpoints ----

Layer::ObjectPtr Layer::makeVirtualEndpoint(EndpointKind kind, CFStringRef name) {
    // The backend stays null, which is what marks an endpoint as virtual in
    // disposeVirtualEndpoint() and in the connection calls.
    auto endpoint = std::make_shared<Object>();
    endpoint->kind = Kind::Endpoint;
    endpoint->endpointKind = kind;
    endpoint->name = unitsOf(name);
    endpoint->properties[u"name"] = endpoint->name;
    endpoint->properties[u"displayName"] = endpoint->name;
    return endpoint;
}

namespace {

// Why the calling thread's latest virtual endpoint was not made.
thread_local std::string virtualRefusal;

// Why no program could be shown `name` as a port's name. A control
// character splits or garbles the lines of every listing, and a lone
// surrogate has no UTF-8.
std::string refusalOfUnits(const std::u16string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return "the name holds a control character";
        bool high = c >= 0xD800 && c < 0xDC00;
        bool low = c >= 0xDC00 && c < 0xE000;
        if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000)
            ++i;
        else if (high || low)
            return "the name holds a lone surrogate";
    }
    return std::string();
}

}  // namespace

std::string Layer::lastVirtualRefusal() { return virtualRefusal; }

OSStatus Layer::finishVirtual(const ObjectPtr& endpoint, MIDIEndpointRef* out) {
    std::string refusal = publishVirtual(endpoint);
    if (refusal.empty()) return noErr;
    // A backend would never publish it, and nobody is to use an endpoint that
    // other programs will not see.
    if (disposeVirtualEndpoint(*out) != noErr) withdrawVirtual({*out});
    *out = 0;
    virtualRefusal = refusal;
    return kMIDINotPermitted;
}

OSStatus Layer::createVirtualSource(MIDIClientRef clientRef, CFStringRef name, MIDIEndpointRef* outSource) {
    ensureStarted();
    virtualRefusal.clear();
    if (outSource == nullptr) return kParamErr;
    ObjectPtr endpoint = makeVirtualEndpoint(EndpointKind::Source, name);
    if (!(virtualRefusal = refusalOfUnits(endpoint->name)).empty()) return kParamErr;
    OSStatus status = adopt(clientRef, endpoint, outSource);
    return status == noErr ? finishVirtual(endpoint, outSource) : status;
}

OSStatus Layer::createVirtualDestination(MIDIClientRef clientRef, CFStringRef name, MIDIReadProc readProc, void* refCon,
                                         MIDIEndpointRef* outDestination) {
    ensureStarted();
    virtualRefusal.clear();
    if (outDestination == nullptr || readProc == nullptr) return kParamErr;
    ObjectPtr endpoint = makeVirtualEndpoint(EndpointKind::Destination, name);
    if (!(virtualRefusal = refusalOfUnits(endpoint->name)).empty()) return kParamErr;
    endpoint->sink = makeSink(clientRef, readProc, refCon);
    OSStatus status = adopt(clientRef, endpoint, outDestination);
    return status == noErr ? finishVirtual(endpoint, outDestination) : status;
}

OSStatus Layer::disposeVirtualEndpoint(MIDIEndpointRef ref) {
    ensureStarted();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto endpoint = find(ref, Kind::Endpoint);
        // Endpoints of a backend are refused here; they go only when the backend calls
        // removeEndpoint().
        if (!endpoint || endpoint->backend != nullptr) return kMIDIUnknownEndpoint;
        eraseEndpointLocked(endpoint);
        if (endpoint->sink) waitUntilNotDeliveringLocked(lock, endpoint->sink);
    }
    withdrawVirtual({ref});
    return noErr;
}

// Counts what is in the table, endpoints of backends included, and does not start the layer. A
// disposed port whose last send is still under way no longer counts.
size_t Layer::liveObjectCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.size();
}

}  // namespace midiplatform
