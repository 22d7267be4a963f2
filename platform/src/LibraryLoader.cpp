/*
 * Wraps dlopen and dlsym so that failure comes back as null with a reason in `why`, which a
 * success leaves untouched.
 */
#include "LibraryLoader.h"

#include <dlfcn.h>

namespace midiplatform {

void* openLibrary(const char* soname, std::string& why) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Reading dlerror clears it, so one call's result is kept.
        const char* error = dlerror();
        why = error != nullptr ? error : std::string(soname) + " cannot be opened";
    }
    return handle;
}

void* librarySymbol(void* handle, const char* soname, const char* symbol, std::string& why) {
    void* address = dlsym(handle, symbol);
    if (address == nullptr) why = std::string(soname) + " has no " + symbol;
    return address;
}

}  // namespace midiplatform
