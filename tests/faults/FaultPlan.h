// The switch of the test build's fault injection: arm a number of failures
// at one site, and count how many were injected.
#pragma once

#include "FaultInjection.h"

namespace midiplatform {
namespace faults {

// The next `count` checks at `site`, on any thread, fail.
void failNext(FaultSite site, int count);
// Disarms every site and resets the counts.
void reset();
// Failures injected at `site` since the last reset.
long injected(FaultSite site);
// Waits up to `timeoutMillis` until a thread is held at `site`; whether one is.
bool awaitHeld(FaultSite site, int timeoutMillis);
// Lets every thread held at `site` go on, and those that come later.
void release(FaultSite site);

}  // namespace faults
}  // namespace midiplatform
