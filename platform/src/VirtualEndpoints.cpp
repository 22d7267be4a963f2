// Virtual endpoints as other programs see them. Each backend that can
// publishes a client's virtual source or destination as a port of its own,
// and the endpoint's "tessmidiPublishedNames" property lists where, one line
// per backend in the backends' order.
#include "Backend.h"
#include "Layer.h"

#include <algorithm>

namespace midiplatform {

std::string Layer::publishVirtual(const ObjectPtr& endpoint) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        name = toUtf8(endpoint->name);
    }
    std::string refusal;
    for (auto& backend : backends_) {
        setPublishedName(endpoint->ref, backend.get(),
                         backend->publishVirtual(endpoint->ref, endpoint->endpointKind, name, refusal));
        if (!refusal.empty()) return backend->name() + std::string(": ") + refusal;
    }
    bool gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone = objects_.count(endpoint->ref) == 0;
    }
    // The endpoint was disposed of while the backends made its ports, and
    // perhaps withdrawn before they were there, so it is withdrawn again.
    if (gone) withdrawVirtual({endpoint->ref});
    return std::string();
}

void Layer::setPublishedName(MIDIEndpointRef ref, Backend* backend, const std::string& where) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto endpoint = find(ref, Kind::Endpoint);
    if (!endpoint || endpoint->backend != nullptr) return;
    auto& published = endpoint->published;
    published.erase(std::remove_if(published.begin(), published.end(),
                                   [&](const std::pair<Backend*, std::string>& p) { return p.first == backend; }),
                    published.end());
    if (!where.empty()) published.emplace_back(backend, where);
    std::u16string text;
    for (auto& known : backends_) {
        for (const auto& [owner, name] : published) {
            if (owner != known.get()) continue;
            if (!text.empty()) text += u'\n';
            text += toUtf16(name);
        }
    }
    if (text.empty())
        endpoint->properties.erase(u"tessmidiPublishedNames");
    else
        endpoint->properties[u"tessmidiPublishedNames"] = text;
}

void Layer::withdrawVirtual(const std::vector<MIDIEndpointRef>& endpoints) {
    for (MIDIEndpointRef endpoint : endpoints)
        for (auto& backend : backends_) backend->withdrawVirtual(endpoint);
}

}  // namespace midiplatform
