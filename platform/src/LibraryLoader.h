// How a backend opens the system library it talks through (libjack,
// libasound). It opens it at run time and never links it, so that the layer
// loads where the library is missing. Every function the backend calls is
// resolved up front into its table (XLibrary::open, one shape for every
// backend). A library that is missing, or lacks one of them, counts as no
// library at all, and `why` says which it was. A handle once opened is never
// closed. A library that other code in the process may share is better left
// mapped, and one that serves us runs threads of its own until the process
// ends.
#pragma once

#include <string>

namespace midiplatform {

// Returns dlopen(soname), or null with `why` in the loader's own words.
void* openLibrary(const char* soname, std::string& why);

// Returns the address of `symbol` in the library, or null with `why`
// ("SONAME has no SYMBOL").
void* librarySymbol(void* handle, const char* soname, const char* symbol, std::string& why);

// The same into a typed slot of a library's table of functions.
template <typename Function>
bool resolve(void* handle, const char* soname, const char* symbol, Function*& slot, std::string& why) {
    slot = reinterpret_cast<Function*>(librarySymbol(handle, soname, symbol, why));
    return slot != nullptr;
}

}  // namespace midiplatform
