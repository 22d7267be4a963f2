// The backends of this system, in the order in which their endpoints are
// listed. The bus comes first, so "Bus 1" keeps its index wherever it runs.
#include "Backend.h"

namespace midiplatform {

std::vector<std::unique_ptr<Backend>> makeBackends() {
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(makeBusBackend());
    backends.push_back(makeJackBackend());
    backends.push_back(makeAlsaBackend());
    return backends;
}

}  // namespace midiplatform
