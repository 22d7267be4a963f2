#include "AlsaLibrary.h"

#include <dlfcn.h>

#include <string>

namespace midiplatform {

std::unique_ptr<AlsaLibrary> AlsaLibrary::open(const char* soname, std::string& why) {
    auto library = std::make_unique<AlsaLibrary>();
    library->handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library->handle == nullptr) {
        const char* error = dlerror();
        why = error != nullptr ? error : soname;
        return nullptr;
    }
#define MIDIPLATFORM_ALSA_RESOLVE(function)                                                          \
    library->function = reinterpret_cast<decltype(&::function)>(dlsym(library->handle, #function)); \
    if (library->function == nullptr) {                                                              \
        why = std::string(soname) + " has no " #function;                                            \
        dlclose(library->handle);                                                                    \
        return nullptr;                                                                              \
    }
    MIDIPLATFORM_ALSA_FUNCTIONS(MIDIPLATFORM_ALSA_RESOLVE)
#undef MIDIPLATFORM_ALSA_RESOLVE
    return library;
}

}  // namespace midiplatform
