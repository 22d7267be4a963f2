// The port list. It holds the ports of the other sequencer clients, read
// again after an announcement and published as endpoints with the names of
// AlsaNames.h.
#include "AlsaBackend.h"

#include "AlsaNames.h"

#include <poll.h>

#include <algorithm>

namespace midiplatform::alsa {

namespace {

constexpr auto kRefreshWait = std::chrono::milliseconds(100);

}  // namespace

bool AlsaBackend::pollShowsInput() {
    std::vector<pollfd> fds = pollFds_;
    for (auto& fd : fds) fd.revents = 0;
    return poll(fds.data(), nfds_t(fds.size()), 0) > 0;
}

void AlsaBackend::waitForInputPasses() {
    // Input is waiting, and it may be an announcement that a port came or
    // went just now. A pass under way reads it before it ends, because it
    // reads until nothing is left. Otherwise the next pass reads it, which the
    // input makes begin at once.
    std::unique_lock<std::mutex> lock(passMutex_);
    uint64_t target = inPass_ ? passesBegun_ : passesBegun_ + 1;
    passDone_.wait_for(lock, kRefreshWait, [&] { return passesDone_ >= target; });
}

void AlsaBackend::refresh() {
    if (pollShowsInput()) waitForInputPasses();
    if (generation_.load() == enumeratedGeneration_.load()) return;
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (generation_.load() != enumeratedGeneration_.load()) enumerateLocked();
}

void AlsaBackend::enumerateLocked() {
    uint64_t generation = generation_.load();
    struct Port {
        EndpointKind kind;
        uint32_t key;
        std::string clientName, portName;
    };
    std::vector<Port> present;

    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    if (lib_->snd_seq_client_info_malloc(&client) < 0 || lib_->snd_seq_port_info_malloc(&port) < 0) {
        if (client != nullptr) lib_->snd_seq_client_info_free(client);
        return;  // Without memory, the next refresh tries again.
    }
    Exits exits;
    {
        std::lock_guard<std::mutex> lock(exitsMutex_);
        std::swap(exits, exits_);
    }
    lib_->snd_seq_client_info_set_client(client, -1);
    while (lib_->snd_seq_query_next_client(seq_, client) >= 0) {
        int clientId = lib_->snd_seq_client_info_get_client(client);
        if (clientId == SND_SEQ_CLIENT_SYSTEM || clientId == ownClient_) continue;
        std::string clientName = lib_->snd_seq_client_info_get_name(client);
        lib_->snd_seq_port_info_set_client(port, clientId);
        lib_->snd_seq_port_info_set_port(port, -1);
        while (lib_->snd_seq_query_next_port(seq_, port) >= 0) {
            unsigned caps = lib_->snd_seq_port_info_get_capability(port);
            if (caps & SND_SEQ_PORT_CAP_NO_EXPORT) continue;  // The port asks not to be shown.
            uint32_t key = addressKey(clientId, lib_->snd_seq_port_info_get_port(port));
            std::string portName = lib_->snd_seq_port_info_get_name(port);
            const unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
            const unsigned writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
            if ((caps & readable) == readable) present.push_back({EndpointKind::Source, key, clientName, portName});
            if ((caps & writable) == writable)
                present.push_back({EndpointKind::Destination, key, clientName, portName});
        }
    }
    lib_->snd_seq_port_info_free(port);
    lib_->snd_seq_client_info_free(client);

    // This withdraws what went, or went and came back at the same address,
    // and then publishes what is new, in address order. A port that came back
    // is a new port, though it may have the old one's names, and the
    // sequencer ended our subscriptions to the old one. A port that was
    // renamed stays as it was published.
    std::set<PublishedKey> keep;
    for (const Port& p : present) {
        if (exits.ports.count(p.key) != 0 || exits.clients.count(clientOf(p.key)) != 0) continue;
        if (published_.count({p.kind, p.key}) != 0) keep.insert({p.kind, p.key});
    }
    for (auto it = published_.begin(); it != published_.end();) {
        if (keep.count(it->first) != 0) {
            ++it;
            continue;
        }
        if (it->first.first == EndpointKind::Source) {
            std::lock_guard<std::mutex> lock(listenMutex_);
            listening_.erase(it->first.second);  // The sequencer ended the subscription with the port.
        }
        layer_->removeEndpoint(it->second.ref);
        it = published_.erase(it);
    }
    for (const Port& p : present) {
        if (published_.count({p.kind, p.key}) == 0) publishLocked(p.kind, p.key, p.clientName, p.portName);
    }
    enumeratedGeneration_ = generation;
}

void AlsaBackend::publishLocked(EndpointKind kind, uint32_t key, const std::string& clientName,
                                const std::string& portName) {
    std::set<int> taken;
    for (const auto& entry : published_) {
        const Published& other = entry.second;
        if (entry.first.first == kind && other.clientName == clientName && other.portName == portName)
            taken.insert(other.ordinal);
    }
    int ordinal = 1;
    while (taken.count(ordinal) != 0) ++ordinal;
    uint32_t serial = ++nextSerial_ & 0xFFFF;
    uintptr_t tag = (uintptr_t(serial) << 16) | key;
    Published entry;
    entry.clientName = clientName;
    entry.portName = portName;
    entry.ordinal = ordinal;
    entry.ref = layer_->addEndpoint(this, kind, alsaPortProperties(clientName, portName, ordinal), tag);
    published_[{kind, key}] = entry;
}

}  // namespace midiplatform::alsa
