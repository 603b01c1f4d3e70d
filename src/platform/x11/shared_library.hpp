// Opening a shared library when it is first needed instead of linking it:
// what a start does not use costs it neither loading nor relocation.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace tessivane::platform::x11 {

// One function to find: its name, and the table slot to set.
struct LibrarySymbol {
  const char* name;
  void** slot;
};

// Opens `soname` and fills every slot; the library then stays open for the
// rest of the run. The error text names `what` the library is for and the
// first thing missing; the slots are then left unset.
std::optional<std::string> bind_library(const char* soname, const char* what,
                                        std::initializer_list<LibrarySymbol> symbols);

}  // namespace tessivane::platform::x11

// A table member for each of a library's functions, typed from its header,
// and the symbol list bind_library fills it from.
#define TV_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define TV_LIBRARY_SYMBOL(table, name) {#name, reinterpret_cast<void**>(&(table).name)},
