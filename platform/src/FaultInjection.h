// Failures on demand, for tests of what the library does when memory or a
// system resource runs out. Only a test build of the layer has them. It is
// built with MIDIPLATFORM_FAULT_INJECTION by tests/faults, which also
// provides the switch that arms them. In the library that ships,
// injectedFailure() is a constant false and leaves neither code nor symbol
// behind.
#pragma once

namespace midiplatform {

enum class FaultSite {
    String,    // a CoreFoundation string cannot be made
    Region,    // a critical region cannot be made
    Object,    // the layer cannot make a client, port or virtual endpoint
    Copy,      // the layer cannot copy a packet list for a sink
    ArrayNew,  // array new without exceptions fails (the read callback's buffer)
    // A read callback is held on its way until the test lets it go, and the
    // dispose of its endpoint or port returns meanwhile. Apple does not
    // promise that a callback under way has finished when a dispose returns.
    LateCallback,
    Ring,  // the JACK backend's input ring has no room for a cycle's record
};
constexpr int kFaultSiteCount = 7;

#ifdef MIDIPLATFORM_FAULT_INJECTION
bool injectedFailure(FaultSite site);
// Whether a failure at `site` waits to be injected. The count is untouched.
bool failureArmed(FaultSite site);
// Called where a failure at `site` holds a thread. It waits until the test
// lets the thread go.
void heldUntilReleased(FaultSite site);
#else
constexpr bool injectedFailure(FaultSite) { return false; }
constexpr bool failureArmed(FaultSite) { return false; }
inline void heldUntilReleased(FaultSite) {}
#endif

}  // namespace midiplatform
