// The second-launch hand-off and the links pages may open in the browser.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"

namespace tessivane {

// The "tessivane://" link among a second launch's arguments: the arguments
// joined with blanks, cut from the scheme (found without regard to ASCII
// case, kept in its own case) up to the next Unicode white space. Nothing when
// no argument holds the scheme.
std::optional<std::string> cut_return_link(const std::vector<std::string>& args);

// Receives the link a second launch hands over; the sign-in return-link
// handler installs itself here. Without one the link is dropped.
using ReturnLinkHook = std::function<void(const std::string& link)>;
void set_return_link_hook(ReturnLinkHook hook);

// The single-instance guard's callback, on the event loop: the overlays come
// back, and a link among the arguments goes to the return-link hook. The
// working folder is not used.
void on_second_launch(const std::vector<std::string>& args, const std::string& cwd);

// Text without leading and trailing Unicode white space.
std::string trim_unicode_space(const std::string& text);

// Opens the address in the desktop's default browser; the error text, or
// nothing on success. Control characters are refused before anything opens.
std::optional<std::string> open_in_browser(const std::string& address);

shell::Answer cmd_open_url(const CommandContext&, const Args&);

}  // namespace tessivane
