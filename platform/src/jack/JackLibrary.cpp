#include "JackLibrary.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>

namespace midiplatform::jack {

namespace {

std::unique_ptr<JackLibrary> openLibrary() {
    void* handle = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto library = std::make_unique<JackLibrary>();
    bool complete = true;
#define MIDIPLATFORM_JACK_RESOLVE(name)                                              \
    library->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));      \
    complete = complete && library->name != nullptr;
    MIDIPLATFORM_JACK_FUNCTIONS(MIDIPLATFORM_JACK_RESOLVE)
#undef MIDIPLATFORM_JACK_RESOLVE
    // A data symbol: the address of libjack's `const char*` holding the key.
    auto prettyName = static_cast<const char* const*>(dlsym(handle, "JACK_METADATA_PRETTY_NAME"));
    if (prettyName != nullptr) library->prettyNameKey = *prettyName;
    if (!complete || library->prettyNameKey == nullptr) return nullptr;
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(library->jack_client_open), &where) != 0 && where.dli_fname != nullptr)
        library->pipewire = std::strstr(where.dli_fname, "pipewire") != nullptr;  // handle stays open: harmless, and
                                                                         // another user may share it
    return library;
}

}  // namespace

const JackLibrary* loadJackLibrary() {
    // Never freed: JACK's threads call through the table until the process ends.
    static const JackLibrary* library = openLibrary().release();
    return library;
}

}  // namespace midiplatform::jack
