// The seam between the layer's core and the places MIDI comes from and goes
// to (the built-in bus, a JACK server, the ALSA sequencer).
//
// A backend publishes endpoints through the Layer, with their string
// properties, and from then on:
//   - the layer calls send() for every packet list that a client sends to one
//     of its destinations (on the sender's thread; the list is valid only
//     during the call, so a backend that sends later copies it);
//   - the backend calls Layer::received() for every packet list that arrives
//     at one of its sources (from any thread of its own, never a real-time
//     one); the layer copies it and hands it to the connected input ports on
//     its delivery thread.
// A backend that sees endpoints come and go by itself (a server's port
// registrations, the sequencer's announcements) calls
// Layer::setupMayHaveChanged(), so that clients that asked for notifications
// hear of it soon rather than at their next lookup.
//
// Virtual endpoints that clients of this process make are offered to every
// backend through publishVirtual(): one that can gives it a port of its own
// that other programs see, sends what the client pushes out of a virtual
// source through that port (sendFromVirtual), and hands what other programs
// send to a virtual destination's port to Layer::received(), as for a source.
//
// A backend that cannot work here (library or server missing) returns false
// from start() and is never called again.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace midiplatform {

class Layer;
enum class EndpointKind;

// The name the layer goes by in the systems it joins: its ALSA sequencer
// client and port, and its JACK clients unless the program names them.
constexpr const char* kClientName = "tessmidi";

class Backend {
public:
    virtual ~Backend() = default;

    // A short name for diagnostics ("bus", "jack", "alsa").
    virtual const char* name() const = 0;

    // Joins whatever this backend talks to and publishes its endpoints.
    // Called once, on the first CoreMIDI call of the process.
    virtual bool start(Layer& layer) = 0;

    // Whether received() runs on the thread of a sender in this process (the
    // bus), which may be made to wait for room. A real backend's thread
    // serves peers that cannot wait.
    virtual bool sendersCanWait() const { return false; }

    // Input that waits for a thread of this backend (JACK's input ring, for
    // its reader): delivered now on the caller's thread, in order, as that
    // thread would deliver it. Called by the program's input thread
    // (HeldInput.h), once the backend asked for it with
    // Layer::holdInputFor(), without any lock of the layer's held.
    virtual void deliverHeldInput() {}

    // Called before every count or lookup of endpoints, on the caller's
    // thread, so that endpoints that came or went since are reflected. Must
    // be cheap when nothing changed.
    virtual void refresh() {}

    // A packet list for one of this backend's destinations. `tag` is the
    // value the backend gave when it published the endpoint.
    virtual void send(MIDIEndpointRef destination, uintptr_t tag, const MIDIPacketList* list) = 0;

    // No output port of this process may send to the destination any more:
    // the last one that sent there was disposed of, and its sends have
    // returned. A backend may let go of what it keeps for sending there (what
    // was sent goes out first); a later send may need it again. Called
    // without any lock of the layer's held.
    // Only a backend that says so here is told; for the others the layer
    // keeps no account of which port sent where.
    virtual bool wantsDestinationUnused() const { return false; }
    virtual void destinationUnused(MIDIEndpointRef destination, uintptr_t tag) {
        (void)destination;
        (void)tag;
    }

    // The number of input ports connected to one of this backend's sources
    // changed to `connections`: a backend may start listening to the source at
    // the first connection and stop after the last. Called without any lock
    // of the layer's held.
    virtual void connectionsChanged(MIDIEndpointRef source, uintptr_t tag, int connections) {
        (void)source;
        (void)tag;
        (void)connections;
    }

    // A virtual endpoint was made: publish it as a port called `name` (UTF-8)
    // if this backend can. Returns what the port is called there, for people
    // (such as "JACK port tessmidi:Java In"), or an empty string when it was
    // not published. A backend that cannot take the name, or cannot make the
    // port, and will not later either, says why in `refusal`: the endpoint is
    // then not made at all. Called without any lock of the layer's held.
    virtual std::string publishVirtual(MIDIEndpointRef endpoint, EndpointKind kind, const std::string& name,
                                       std::string& refusal) {
        (void)endpoint;
        (void)kind;
        (void)name;
        (void)refusal;
        return std::string();
    }

    // The virtual endpoint is going: remove its port. Nothing reaches the
    // layer for it once this returns. Called without any lock of the layer's.
    virtual void withdrawVirtual(MIDIEndpointRef endpoint) { (void)endpoint; }

    // A packet list that the client pushed out of one of its virtual sources
    // (MIDIReceived), on the client's thread; valid only during the call.
    // Ignored for an endpoint this backend did not publish.
    virtual void sendFromVirtual(MIDIEndpointRef source, const MIDIPacketList* list) {
        (void)source;
        (void)list;
    }
};

// The backends this system has, in the order in which their endpoints are
// listed (the bus first). Defined in Backends.cpp, the one place that names
// them.
std::vector<std::unique_ptr<Backend>> makeBackends();

// Each backend's factory, defined in its own folder.
std::unique_ptr<Backend> makeBusBackend();
// Null where libjack cannot be loaded.
std::unique_ptr<Backend> makeJackBackend();
// The ALSA sequencer, through libasound opened at run time; the second form
// names the library to open, so that tests can show a missing one.
std::unique_ptr<Backend> makeAlsaBackend();
std::unique_ptr<Backend> makeAlsaBackend(const char* soname);

}  // namespace midiplatform
