// Array new without exceptions, replaced for the whole test build so that
// the read callback's buffer can fail on demand. It forwards to the throwing
// form, as the standard one does, so that every allocation still meets the
// sanitizers' matching delete.
#include "FaultPlan.h"

#include <cstddef>
#include <new>

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (midiplatform::injectedFailure(midiplatform::FaultSite::ArrayNew)) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
