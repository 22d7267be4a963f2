// Virtual endpoints as other programs see them: each backend that can
// publishes a client's virtual source or destination as a port of its own,
// and the endpoint's "tessmidiPublishedNames" property lists where.
#include "Backend.h"
#include "Layer.h"

namespace midiplatform {

void Layer::publishVirtual(const ObjectPtr& endpoint) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        name = toUtf8(endpoint->name);
    }
    std::u16string published;
    for (auto& backend : backends_) {
        std::string where = backend->publishVirtual(endpoint->ref, endpoint->endpointKind, name);
        if (where.empty()) continue;
        if (!published.empty()) published += u'\n';
        published += toUtf16(where);
    }
    bool gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone = objects_.count(endpoint->ref) == 0;
        if (!gone && !published.empty()) endpoint->properties[u"tessmidiPublishedNames"] = published;
    }
    // Disposed of while the backends made its ports, and perhaps withdrawn
    // before they were there.
    if (gone) withdrawVirtual({endpoint->ref});
}

void Layer::withdrawVirtual(const std::vector<MIDIEndpointRef>& endpoints) {
    for (MIDIEndpointRef endpoint : endpoints)
        for (auto& backend : backends_) backend->withdrawVirtual(endpoint);
}

}  // namespace midiplatform
