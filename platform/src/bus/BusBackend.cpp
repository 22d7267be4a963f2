// The built-in bus has one destination and one source, both "Bus 1".
// Whatever is sent to the destination comes out of the source, in order, to
// every input port connected to it. It needs nothing outside the process, so
// it is there on every machine.
#include "../Backend.h"
#include "../Layer.h"

namespace midiplatform {

namespace {

class BusBackend : public Backend {
public:
    const char* name() const override { return "bus"; }

    bool start(Layer& layer) override {
        layer_ = &layer;
        const Properties properties = {
            {u"name", u"Bus 1"},
            {u"manufacturer", u"Velkor"},
            {u"model", u"Virtual MIDI Bus"},
            {u"displayName", u"Bus 1"},
        };
        layer.addEndpoint(this, EndpointKind::Destination, properties, 0);
        source_ = layer.addEndpoint(this, EndpointKind::Source, properties, 0);
        return true;
    }

    // The sender's own thread carries each list to the source.
    bool sendersCanWait() const override { return true; }

    void send(MIDIEndpointRef, uintptr_t, const MIDIPacketList* list) override { layer_->received(source_, list); }

private:
    Layer* layer_ = nullptr;
    MIDIEndpointRef source_ = 0;
};

}  // namespace

std::unique_ptr<Backend> makeBusBackend() { return std::make_unique<BusBackend>(); }

}  // namespace midiplatform
