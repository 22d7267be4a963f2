// The seam between the layer's core and the places MIDI comes from and goes
// to (the built-in bus, a JACK server, the ALSA sequencer).
//
// A backend publishes endpoints through the Layer, with their string
// properties. From then on, two things happen:
//   - The layer calls send() for every packet list that a client sends to one
//     of its destinations. It calls it on the sender's thread, and the list
//     is valid only during the call, so a backend that sends later copies it.
//   - The backend calls Layer::received() for every packet list that arrives
//     at one of its sources. It may call it from any thread of its own, but
//     never from a real-time one. The layer copies the list and hands it to
//     the connected input ports on its delivery thread.
// A backend that sees endpoints come and go by itself (a server's port
// registrations, the sequencer's announcements) calls
// Layer::setupMayHaveChanged(), so that clients that asked for notifications
// hear of it soon rather than at their next lookup.
//
// Virtual endpoints that clients of this process make are offered to every
// backend through publishVirtual(). A backend that can publish one gives it a
// port of its own that other programs see. It sends what the client pushes
// out of a virtual source through that port (sendFromVirtual), and it hands
// what other programs send to a virtual destination's port to
// Layer::received(), as for a source.
//
// A backend that cannot work here, because its library or server is missing,
// returns false from start() and is never called again.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace midiplatform {

class Layer;
enum class EndpointKind;

// The name the layer goes by in the systems it joins. It names its ALSA
// sequencer client and port, and its JACK clients unless the program names
// them.
constexpr const char* kClientName = "tessmidi";

class Backend {
public:
    virtual ~Backend() = default;

    // A short name for diagnostics ("bus", "jack", "alsa").
    virtual const char* name() const = 0;

    // Joins whatever this backend talks to and publishes its endpoints. It is
    // called once, on the first CoreMIDI call of the process.
    virtual bool start(Layer& layer) = 0;

    // Whether received() runs on the thread of a sender in this process (the
    // bus), which may be made to wait for room. A real backend's thread
    // serves peers that cannot wait.
    virtual bool sendersCanWait() const { return false; }

    // Delivers input that waits for a thread of this backend (JACK's input
    // ring waits for its reader) now, on the caller's thread, in order, as
    // that thread would deliver it. The program's input thread calls it
    // (HeldInput.h) once the backend asked for it with Layer::holdInputFor(),
    // and it holds no lock of the layer's then.
    virtual void deliverHeldInput() {}

    // Called before every count or lookup of endpoints, on the caller's
    // thread, so that endpoints that came or went since are reflected. It must
    // be cheap when nothing changed.
    virtual void refresh() {}

    // Sends a packet list to one of this backend's destinations. `tag` is the
    // value the backend gave when it published the endpoint.
    virtual void send(MIDIEndpointRef destination, uintptr_t tag, const MIDIPacketList* list) = 0;

    // Tells that no output port of this process may send to the destination
    // any more, because the last one that sent there was disposed of and its
    // sends have returned. A backend may let go of what it keeps for sending
    // there, after what was sent has gone out; a later send may need it
    // again. It is called without any lock of the layer's held.
    // Only a backend that says so here is told. For the others the layer
    // keeps no account of which port sent where.
    virtual bool wantsDestinationUnused() const { return false; }
    virtual void destinationUnused(MIDIEndpointRef destination, uintptr_t tag) {
        (void)destination;
        (void)tag;
    }

    // Tells that the number of input ports connected to one of this
    // backend's sources changed to `connections`. A backend may start
    // listening to the source at the first connection and stop after the
    // last. It is called without any lock of the layer's held.
    virtual void connectionsChanged(MIDIEndpointRef source, uintptr_t tag, int connections) {
        (void)source;
        (void)tag;
        (void)connections;
    }

    // Tells that a virtual endpoint was made, so that the backend publishes it
    // as a port called `name` (UTF-8) if it can. It returns what the port is
    // called there, for people (such as "JACK port tessmidi:Java In"), or an
    // empty string when it was not published. A backend that cannot take the
    // name, or cannot make the port, and will not later either, says why in
    // `refusal`, and then the endpoint is not made at all. It is called
    // without any lock of the layer's held.
    virtual std::string publishVirtual(MIDIEndpointRef endpoint, EndpointKind kind, const std::string& name,
                                       std::string& refusal) {
        (void)endpoint;
        (void)kind;
        (void)name;
        (void)refusal;
        return std::string();
    }

    // Tells that the virtual endpoint is going, so that the backend removes
    // its port. Nothing reaches the layer for it once this returns. It is
    // called without any lock of the layer's held.
    virtual void withdrawVirtual(MIDIEndpointRef endpoint) { (void)endpoint; }

    // Sends a packet list that the client pushed out of one of its virtual
    // sources (MIDIReceived). It runs on the client's thread, and the list is
    // valid only during the call. An endpoint that this backend did not
    // publish is ignored.
    virtual void sendFromVirtual(MIDIEndpointRef source, const MIDIPacketList* list) {
        (void)source;
        (void)list;
    }
};

// The backends this system has, in the order in which their endpoints are
// listed, the bus first. It is defined in Backends.cpp, the one place that
// names them.
std::vector<std::unique_ptr<Backend>> makeBackends();

// Each backend's factory, defined in its own folder.
std::unique_ptr<Backend> makeBusBackend();
// It returns null where libjack cannot be loaded.
std::unique_ptr<Backend> makeJackBackend();
// The ALSA sequencer, through libasound opened at run time. The second form
// names the library to open, so that tests can show a missing one.
std::unique_ptr<Backend> makeAlsaBackend();
std::unique_ptr<Backend> makeAlsaBackend(const char* soname);

}  // namespace midiplatform
