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

}  // namespace faults
}  // namespace midiplatform
