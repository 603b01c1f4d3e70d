/*
 * Loads a library at run time, looks up each symbol, then writes the slots in a second pass;
 * failure comes back as text, success as nullopt.
 */
#include "platform/x11/shared_library.hpp"

#include <dlfcn.h>

#include <vector>

namespace tessivane::platform::x11 {

std::optional<std::string> bind_library(const char* soname, const char* what,
                                        std::initializer_list<LibrarySymbol> symbols) {
  // RTLD_NOW makes unresolved functions fail here, not at a later call.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::string("no ") + what + ": " + soname + " cannot be loaded (" + dlerror() + ")";
  // All or nothing: a table is never left half filled.
  std::vector<void*> found;
  for (const auto& s : symbols) {
    found.push_back(dlsym(lib, s.name));
    if (!found.back()) {
      dlclose(lib);
      return std::string("the installed ") + soname + " is too old for " + what + ": it lacks " + s.name;
    }
  }
  // Both loops walk the list in the same order, so found[i] matches its slot.
  std::size_t i = 0;
  for (const auto& s : symbols) *s.slot = found[i++];
  return std::nullopt;
}

}  // namespace tessivane::platform::x11
