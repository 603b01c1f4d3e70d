// Variables the program puts in its own environment for itself and for the
// web engine's processes it starts (they read them when they start). Only
// those it set are its own: programs the user opens from here, such as the
// browser, get the environment as it was.
#pragma once

#include <string>
#include <vector>

namespace tessivane::platform::x11 {

// Sets the variable, whatever it held, and counts it as the program's own.
// Called before any thread starts.
void set_own_variable(const char* name, const char* value);
// Sets the variable only when the environment does not already name it: a
// user's own choice stands and stays theirs.
void set_own_default(const char* name, const char* value);
// The variables set by the two above, to be left out of a program the user opens.
std::vector<std::string> own_variables();

}  // namespace tessivane::platform::x11
