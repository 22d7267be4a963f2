#include "JackLibrary.h"

#include "../LibraryLoader.h"

#include <dlfcn.h>

#include <cstring>

namespace midiplatform::jack {

std::unique_ptr<JackLibrary> JackLibrary::open(const char* soname, std::string& why) {
    auto library = std::make_unique<JackLibrary>();
    library->handle = openLibrary(soname, why);
    if (library->handle == nullptr) return nullptr;
// The `return` leaves open() itself, so the first function that fails to resolve ends the load.
#define MIDIPLATFORM_JACK_RESOLVE(function) \
    if (!resolve(library->handle, soname, #function, library->function, why)) return nullptr;
    MIDIPLATFORM_JACK_FUNCTIONS(MIDIPLATFORM_JACK_RESOLVE)
#undef MIDIPLATFORM_JACK_RESOLVE
    // This is a data symbol, the address of libjack's `const char*` that holds
    // the key.
    auto prettyName =
        static_cast<const char* const*>(librarySymbol(library->handle, soname, "JACK_METADATA_PRETTY_NAME", why));
    if (prettyName == nullptr) return nullptr;
    library->prettyNameKey = *prettyName;
    if (library->prettyNameKey == nullptr) {
        why = std::string(soname) + " has no key for pretty names";
        return nullptr;
    }
    // The soname is the same for either implementation, so the path of the object that holds
    // jack_client_open decides: ".../pipewire-0.3/jack/libjack.so.0" sets the flag. If dladdr
    // fails, it stays false.
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(library->jack_client_open), &where) != 0 && where.dli_fname != nullptr)
        library->pipewire = std::strstr(where.dli_fname, "pipewire") != nullptr;
    return library;
}

const JackLibrary* loadJackLibrary(std::string& why) {
    struct Loaded {
        const JackLibrary* library = nullptr;
        std::string why;
    };
    // The table is never freed, because JACK's threads call through it until
    // the process ends.
    static const Loaded loaded = [] {
        // Runs once even with concurrent first callers. A failure is kept too: later calls get
        // null and the same reason, without another try.
        Loaded attempt;
        attempt.library = JackLibrary::open("libjack.so.0", attempt.why).release();
        return attempt;
    }();
    why = loaded.why;
    return loaded.library;
}

}  // namespace midiplatform::jack
