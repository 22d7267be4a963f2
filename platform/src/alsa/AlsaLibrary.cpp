/*
 * Opens libasound by soname and fills the function table from the header's list, all or nothing.
 */
#include "AlsaLibrary.h"

#include "../LibraryLoader.h"

namespace midiplatform {

std::unique_ptr<AlsaLibrary> AlsaLibrary::open(const char* soname, std::string& why) {
    auto library = std::make_unique<AlsaLibrary>();
    library->handle = openLibrary(soname, why);
    if (library->handle == nullptr) return nullptr;
// The return leaves open() itself, so a failed lookup gives the caller null, not a half-filled
// table.
#define MIDIPLATFORM_ALSA_RESOLVE(function) \
    if (!resolve(library->handle, soname, #function, library->function, why)) return nullptr;
    MIDIPLATFORM_ALSA_FUNCTIONS(MIDIPLATFORM_ALSA_RESOLVE)
#undef MIDIPLATFORM_ALSA_RESOLVE
    return library;
}

}  // namespace midiplatform
