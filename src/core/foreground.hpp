// The last window of another program that was in front: text delivery types
// into it when nothing is attached.
#pragma once

#include "platform/platform.hpp"

namespace tessivane {

// Stores the top-level window of the foreground window in `LastForeign`,
// unless there is none or it is one of the program's own frames. A broken
// `LastForeign` is left alone without a word.
void remember_foreground();

// The same for a foreground window the caller has just read.
void remember_foreground(platform::NativeHandle fg);

}  // namespace tessivane
