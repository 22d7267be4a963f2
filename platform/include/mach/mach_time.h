// The host clock, under the names that Apple's systems give it, as this
// system's layer provides it off Apple platforms. It is the clock of every
// MIDITimeStamp. Packets that arrive carry the host time at which they
// arrived, and a packet sent with a host time in the future goes out then.
//
// Here host time counts nanoseconds of CLOCK_MONOTONIC, so the timebase is
// 1/1. On Apple's systems it counts ticks of the timebase that
// mach_timebase_info gives. Code that converts through the timebase is right
// on both.
#pragma once

#include <cstdint>

struct mach_timebase_info {
    uint32_t numer;
    uint32_t denom;
};
typedef struct mach_timebase_info mach_timebase_info_data_t;
typedef struct mach_timebase_info* mach_timebase_info_t;

// The host time now.
uint64_t mach_absolute_time();

// Nanoseconds = ticks * numer / denom. It returns 0 for success.
int mach_timebase_info(mach_timebase_info_t info);
