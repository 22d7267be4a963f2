// Multiprocessing Services critical regions, as this system's layer provides
// them off Apple platforms. A region is a recursive mutual exclusion that a
// thread waits for without limit (kDurationForever), not at all
// (kDurationImmediate) or for a number of milliseconds.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

// The ID is pointer-sized on every system, so that a region can be a real object.
typedef struct OpaqueMPCriticalRegionID* MPCriticalRegionID;

typedef int32_t Duration;
constexpr Duration kDurationImmediate = 0;
constexpr Duration kDurationForever = 0x7FFFFFFF;
constexpr Duration kDurationMillisecond = 1;

constexpr OSStatus kMPTimeoutErr = -29296;
constexpr OSStatus kMPInvalidIDErr = -29297;

OSStatus MPCreateCriticalRegion(MPCriticalRegionID* criticalRegion);
OSStatus MPDeleteCriticalRegion(MPCriticalRegionID criticalRegion);
OSStatus MPEnterCriticalRegion(MPCriticalRegionID criticalRegion, Duration timeout);
OSStatus MPExitCriticalRegion(MPCriticalRegionID criticalRegion);
