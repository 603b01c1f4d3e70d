// Synthetic keyboard input to whichever window has the keyboard focus, as if
// the player had typed it. Part of the platform interface (platform.hpp
// includes it); both backends implement it.
#pragma once
#include <cstdint>

namespace tessivane::platform {

// Keys by the numbers the key language of text delivery uses: the upper-case
// ASCII code for a letter key ('A'..'Z', pressed without Shift, so it types
// the small letter) and kKeyEnter.
inline constexpr std::uint32_t kKeyEnter = 13;

// Presses and releases the key, with Ctrl held around it when asked. Whether
// every event was accepted (false: no input device, or no such key here).
bool press_key(std::uint32_t key, bool ctrl);

// Types one character as one key press and release, whatever the keyboard
// layout: a character the layout lacks borrows a spare key for a while.
// Whether the events were accepted.
bool type_character(char32_t c);

// Ends a run of type_character(): gives back the spare keys it borrowed,
// once the receiving program has had time to read them. Harmless when
// nothing was borrowed.
void finish_typing();

}  // namespace tessivane::platform
