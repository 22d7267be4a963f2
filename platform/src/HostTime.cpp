// The layer's host clock (mach/mach_time.h). It is CLOCK_MONOTONIC in
// nanoseconds, the clock that JACK's time and the JVM's System.nanoTime()
// also read here.
#include <mach/mach_time.h>

#include <ctime>

uint64_t mach_absolute_time() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

int mach_timebase_info(mach_timebase_info_t info) {
    info->numer = 1;
    info->denom = 1;
    return 0;
}
