// The built-in configuration: everything the shell needs before the first
// window opens, fixed at build time.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "config/assets.hpp"

namespace tessivane::config {

struct Identity {
  std::string product_name;
  std::string version;
  int version_major = 0, version_minor = 0, version_patch = 0;
  std::string identifier;
  std::string package_name;
  std::string package_authors;
  std::string package_description;
};

struct WindowDefinition {
  std::string label;
  bool create = true;
  std::string url;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = true;
  bool maximized = false;
  bool visible = false;
  bool decorations = false;
  bool always_on_bottom = false, always_on_top = true;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = true;
  bool shadow = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
};

struct SecurityPolicy {
  std::string csp;  // the five directives joined by "; "
  bool freeze_prototype = false;
  bool asset_protocol = false;
  bool isolation = false;
};

struct Capability {
  std::vector<std::string> windows;     // covered labels
  std::vector<std::string> operations;  // granted shell operations, "group:op"
  std::vector<std::string> fetch_scope; // allowed URL patterns
  bool allows(const std::string& operation) const;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode = "passive";
};

struct Folders {
  std::string app_data;    // $XDG_DATA_HOME/<identifier>
  std::string local_data;  // $XDG_STATE_HOME/<identifier>
};

struct AppConfiguration {
  Identity identity;
  std::vector<WindowDefinition> windows;
  SecurityPolicy security;
  Capability capability;
  UpdaterSettings updater;
  Folders folders;
  std::string page_origin;     // "qvx://localhost"
  std::string server_origin;   // https origin of the maker's API host
  std::vector<std::string> allowed_link_prefixes;  // site, server, login, each + "/"
  const AssetTable* assets = nullptr;
};

// The local page origin's scheme and host.
inline constexpr const char* kPageScheme = "qvx";
inline constexpr const char* kPageOrigin = "qvx://localhost";
// Pseudo-origins the policy names: asset files (served by nothing) and IPC.
inline constexpr const char* kAssetOrigin = "http://asset.localhost";
inline constexpr const char* kIpcOrigin = "http://ipc.localhost";

// Fills the record from the built-in values. Throws std::runtime_error on an
// invalid built-in value (start-up then stops with exit code 101).
AppConfiguration build_app_context(const AssetTable& assets);

// The data folders for an identifier, from the XDG base-directory variables.
Folders data_folders(const std::string& identifier);

// Creates a folder and its parents with mode 0700. False (errno set) on
// failure, and when the folder or one on the way to it is not safe: the
// folder must be ours, and every folder above it root's or ours and not
// writable by others (unless sticky, as /tmp).
bool make_private_dir(const std::string& path);

// A new file of the user's alone (0600): created, never opened through a
// link or over an existing file. -1 (errno set) on failure.
int create_private_file(const std::string& path);
// The same for appending: an existing regular file of ours, or a new one.
int open_private_append(const std::string& path);

// The definition of a label, or nothing.
const WindowDefinition* find_window(const AppConfiguration& config, const std::string& label);

}  // namespace tessivane::config
