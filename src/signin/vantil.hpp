// The sign-in overlay "vantil": the account service's own sign-in page over
// the whole primary monitor, and the return link that ends it.
#pragma once
#include <optional>
#include <string>

#include "core/command.hpp"

namespace tessivane {

inline constexpr const char* kVantilLabel = "vantil";

// What a return link carries; the payload of "qvx:vantil-session" and
// "qvx:vantil-return".
struct VantilSession {
  std::string url;
  std::optional<std::string> handoff, rt;
  bool cancel = false;
};
shell::Json session_json(const VantilSession& s);

// The pairs of the link's query (after its first "?"), read as
// application/x-www-form-urlencoded; the last pair of a name wins.
VantilSession read_return_link(const std::string& link);

// The account address: the server address with the fixed query, then
// "&register=1", "&rt=" and "&lang=" where they apply. A token that is not 1 to
// 64 hex digits, or a hint that is not 1 to 12 letters, digits or hyphens, is
// left out.
std::string vantil_address(const std::string& server, bool register_account, const std::optional<std::string>& rt,
                           const std::optional<std::string>& lang);

// Moves and sizes the window over the primary monitor's full bounds (physical
// pixels); the error text, empty on success.
std::string cover_primary_monitor(const std::string& label);

// The overlay's navigation rule: true lets the navigation go on. A
// "tessivane://" link is handed to handle_vantil_return (on the event loop,
// after the decision) and refused.
bool filter_vantil_navigation(const std::string& url);
// The overlay's new-window rule: an App Store, Google Play or partner-site
// address opens in the default browser; no new window is ever opened.
void handle_vantil_new_window(const std::string& url);
// The account page could not be loaded: the overlay would stay over the whole
// screen, transparent and taking every click, with nothing to sign in with.
// It ends the opening like the cancel link, with one line on stderr.
void handle_vantil_load_failed(const std::string& error);
// The three addresses a new-window request may open, in the order compared.
extern const char* const kVantilStorePrefixes[3];

// Ends a sign-in: "qvx:vantil-session" then "qvx:vantil-return" to every
// window, the overlay hidden and blanked, the puck shown. A handoff code is
// passed on only when the link's return token equals the one of the opening
// in progress; any return link ends that opening, so a token is used once.
void handle_vantil_return(const std::string& link);

shell::Answer cmd_open_vantil_gate(const CommandContext&, const Args&);
shell::Answer cmd_close_vantil_gate(const CommandContext&, const Args&);

// Forgets the opening in progress (tests start from none).
void reset_vantil_for_tests();

}  // namespace tessivane
