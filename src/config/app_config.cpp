#include "config/app_config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "build_settings.hpp"

namespace tessivane::config {
namespace {

const char* const kLabels[] = {"main", "puck", "box", "flyout", "snip", "vantil"};

// Granted shell operations, by group. Everything else a page asks of the
// shell is refused with an error naming the operation.
struct Group {
  const char* name;
  std::vector<const char*> ops;
};
const std::vector<Group>& granted_groups() {
  static const std::vector<Group> groups = {
      {"app", {"version", "name", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
               "register_listener", "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"global-shortcut", {"register", "unregister", "is_registered"}},
      {"http", {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
                "set_as_windows_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled", "is_checked",
                "set_checked", "set_accelerator", "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                "is_absolute"}},
      {"resources", {"close"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                  "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                  "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                  "is_always_on_top", "title", "theme", "current_monitor", "primary_monitor",
                  "monitor_from_point", "available_monitors", "cursor_position", "activity_name",
                  "scene_identifier", "center", "show", "hide", "minimize", "unminimize", "set_focus",
                  "set_position", "set_size", "set_always_on_top", "start_dragging", "start_resize_dragging",
                  "internal_toggle_maximize"}},
  };
  return groups;
}

WindowDefinition frame(const char* label, const char* url, const char* title, double w, double h,
                       std::optional<double> min_w, std::optional<double> min_h, bool visible, bool resizable,
                       bool center, bool focus, bool skip_taskbar) {
  WindowDefinition d;
  d.label = label;
  d.url = url;
  d.title = title;
  d.width = w;
  d.height = h;
  d.min_width = min_w;
  d.min_height = min_h;
  d.visible = visible;
  d.resizable = resizable;
  d.center = center;
  d.focus = focus;
  d.skip_taskbar = skip_taskbar;
  return d;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v == '/') ? std::string(v) : fallback;
}

}  // namespace

bool Capability::allows(const std::string& operation) const {
  return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

namespace {
// HOME when it names a folder, else the home of the password database: the
// folders must never fall somewhere another user could have made first.
std::string home_folder() {
  const char* env = std::getenv("HOME");
  if (env && *env == '/') return env;
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// A folder on the way to ours: somebody else who could write in it could
// swap what follows. Root's and our own are trusted; a folder that others may
// write in is trusted only when it is sticky (as /tmp), where nobody can
// replace what another made. Group write is ours alone when the group is our
// own (a user-private group).
bool trusted_step(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
  if (st.st_mode & S_ISVTX) return true;
  if (st.st_mode & 002) return false;
  return (st.st_mode & 020) == 0 || st.st_gid == ::getgid();
}
}  // namespace

Folders data_folders(const std::string& identifier) {
  std::string home = home_folder();
  Folders f;
  if (home.empty() && (!std::getenv("XDG_DATA_HOME") || !std::getenv("XDG_STATE_HOME"))) return f;
  f.app_data = env_or("XDG_DATA_HOME", home + "/.local/share") + "/" + identifier;
  f.local_data = env_or("XDG_STATE_HOME", home + "/.local/state") + "/" + identifier;
  return f;
}

bool make_private_dir(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    errno = ENOENT;
    return false;
  }
  std::string partial;
  std::stringstream ss(path);
  std::string part;
  bool under_shared = false;  // the last step was a sticky folder others write in
  struct stat st {};
  if (::stat("/", &st) != 0 || !trusted_step(st)) {
    errno = EACCES;
    return false;
  }
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EACCES;
      return false;
    }
    partial += "/" + part;
    bool made = ::mkdir(partial.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return false;
    // In a shared folder a link could point anywhere: the step itself counts.
    if ((under_shared ? ::lstat(partial.c_str(), &st) : ::stat(partial.c_str(), &st)) != 0) return false;
    if (!trusted_step(st)) {
      errno = S_ISDIR(st.st_mode) ? EACCES : ENOTDIR;
      return false;
    }
    under_shared = (st.st_mode & 002) != 0;
  }
  // The leaf is ours alone: owned by us, and private even when it existed.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    errno = S_ISDIR(st.st_mode) ? EACCES : ENOTDIR;
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

int create_private_file(const std::string& path) {
  // A name left over from an interrupted write goes first; then the file is
  // created new, never through a link, never an existing one.
  ::unlink(path.c_str());
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int open_private_append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

const WindowDefinition* find_window(const AppConfiguration& config, const std::string& label) {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

AppConfiguration build_app_context(const AssetTable& assets) {
  AppConfiguration c;
  c.identity.product_name = "Tessivane";
  c.identity.version = "5.1.3";
  c.identity.identifier = build::kIdentifier;
  c.identity.package_name = "tessivane";
  c.identity.package_authors = "MORVELT";
  c.identity.package_description = c.identity.product_name + " \u2014 overlay translator";

  static const std::regex semver(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$)");
  std::smatch m;
  if (!std::regex_match(c.identity.version, m, semver))
    throw std::runtime_error("the built-in version is not a semantic version: " + c.identity.version);
  c.identity.version_major = std::stoi(m[1]);
  c.identity.version_minor = std::stoi(m[2]);
  c.identity.version_patch = std::stoi(m[3]);
  static const std::regex identifier(R"(^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$)");
  if (!std::regex_match(c.identity.identifier, identifier))
    throw std::runtime_error("the built-in identifier is not a reverse-domain name: " + c.identity.identifier);

  c.server_origin = build::kServerOrigin;
#ifdef TESSIVANE_TEST_HOOKS
  // Test builds only: the desktop tests and the try command start the
  // stand-in server on a free loopback port each run and name it here.
  if (const char* o = std::getenv("QVX_TEST_SERVER_ORIGIN"); o && *o) {
    static const std::regex loopback(R"(^https://(localhost|127\.0\.0\.1):[0-9]{1,5}$)");
    if (!std::regex_match(o, loopback))
      throw std::runtime_error(std::string("QVX_TEST_SERVER_ORIGIN must be https://localhost:<port>, not ") + o);
    c.server_origin = o;
  }
#endif
  if (c.server_origin.rfind("https://", 0) != 0 || c.server_origin.back() == '/')
    throw std::runtime_error("the server origin must be an https origin without a trailing slash");
  c.page_origin = kPageOrigin;

  // In the order the shell creates them.
  const char* tm = "Tessivane\u2122";
  c.windows = {
      frame("puck", "puck.html", tm, 124, 124, std::nullopt, std::nullopt, true, false, false, true, true),
      frame("main", "index.html", tm, 460, 760, 380, 520, false, true, true, true, false),
      frame("box", "box.html", "Tessivane\u2122 \u2014 box", 420, 260, 140, 90, false, true, true, true, true),
      frame("flyout", "flyout.html", "Tessivane\u2122 \u2014 translations", 360, 300, 220, 140, false, true, false,
            false, true),
      frame("snip", "snip.html", "Tessivane\u2122 \u2014 capture", 800, 600, std::nullopt, std::nullopt, false, false,
            false, true, true),
  };
  static const std::regex label_pattern(R"(^[a-zA-Z0-9_-]+$)");
  for (const auto& w : c.windows)
    if (!std::regex_match(w.label, label_pattern)) throw std::runtime_error("invalid window label: " + w.label);

  c.security.csp = std::string("default-src 'self'; ") + "img-src 'self' data: asset: " + kAssetOrigin + "; " +
                   "style-src 'self' 'unsafe-inline'; " + "script-src 'self'; " + "connect-src 'self' ipc: " +
                   kIpcOrigin + " " + c.server_origin;

  for (const char* l : kLabels) c.capability.windows.emplace_back(l);
  for (const auto& g : granted_groups())
    for (const char* op : g.ops) c.capability.operations.push_back(std::string(g.name) + ":" + op);
  c.capability.fetch_scope = {c.server_origin + "/*", c.server_origin + "/**"};

  c.updater.endpoints = {c.server_origin + "/tessivane/updates/stable.json"};
  c.updater.pubkey = build::kUpdaterPubkey;

  c.folders = data_folders(c.identity.identifier);
  c.allowed_link_prefixes = {std::string(build::kSiteOrigin) + "/", c.server_origin + "/",
                             std::string(build::kLoginOrigin) + "/"};
  c.assets = &assets;
  return c;
}

}  // namespace tessivane::config
