#include "panel/update.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <regex>

#include "config/app_config.hpp"
#include "config/fetch_scope.hpp"
#include "panel/minisign.hpp"
#include "shell/shell.hpp"

namespace tessivane {
namespace {

using shell::Json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxManifest = 1u << 20;          // 1 MiB
constexpr std::uint64_t kMaxPackage = 256ull << 20;       // 256 MiB
constexpr const char* kPackageTooLarge = "the update package is larger than 256 MiB";

std::mutex g_seams_mutex;
UpdateClock g_clock;
std::optional<std::string> g_install_target;

Clock::time_point now() {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  return g_clock ? g_clock() : Clock::now();
}

void send(Json status) { shell::emit("qvx:update", status); }

std::string updater_pubkey() {
#ifdef TESSIVANE_TEST_HOOKS
  // Test builds only: the desktop tests sign with a key pair made at test time.
  if (const char* k = std::getenv("QVX_TEST_UPDATER_PUBKEY"); k && *k) return k;
#endif
  return shell::configuration().updater.pubkey;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {400, "Bad Request"}, {401, "Unauthorized"},          {403, "Forbidden"},   {404, "Not Found"},
      {410, "Gone"},        {429, "Too Many Requests"},     {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"},   {504, "Gateway Timeout"}};
  std::string text = std::to_string(status);
  for (const auto& [code, reason] : reasons)
    if (code == status) text += std::string(" ") + reason;
  return text;
}

std::optional<std::string> header(const shell::HttpHeaders& headers, const char* name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name) == 0) found = v;
  return found;
}

struct Version {
  std::uint64_t major, minor, patch;
  std::vector<std::string> pre;
};
std::optional<Version> parse_version(const std::string& text) {
  static const std::regex semver(
      R"(^(0|[1-9]\d{0,17})\.(0|[1-9]\d{0,17})\.(0|[1-9]\d{0,17})(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, semver)) return std::nullopt;
  Version v{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), {}};
  std::string pre = m[4];
  for (size_t start = 0; !pre.empty() && start <= pre.size();) {
    size_t dot = pre.find('.', start);
    if (dot == std::string::npos) dot = pre.size();
    v.pre.push_back(pre.substr(start, dot - start));
    start = dot + 1;
  }
  return v;
}

bool numeric(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Writes all of `data`; false on any failure.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[1 << 16];
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The file the install replaces: the running executable, or the error text.
struct Target {
  std::string path, error;
};
Target running_executable() {
  {
    std::lock_guard<std::mutex> g(g_seams_mutex);
    if (g_install_target) return {*g_install_target, {}};
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {{}, "the program's own file cannot be found"};
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    return {{}, "the program's file was replaced while it runs; restart Tessivane\u2122 first"};
  return {path, {}};
}

// The manifest: its body, nothing for "no update" (204), or the error.
struct ManifestFetch {
  std::optional<std::string> body;
  std::string error;
};
ManifestFetch fetch_manifest(const std::string& endpoint) {
  ManifestFetch out;
  long status = 0;
  std::string body, own_error;
  std::string e = shell::http_get(
      endpoint, {{"Accept", "application/json"}},
      [&](const shell::HttpHead& head) {
        status = head.status;
        return true;
      },
      [&](const char* data, size_t len) {
        if (body.size() + len > kMaxManifest) {
          own_error = "the update manifest is too large";
          return false;
        }
        body.append(data, len);
        return true;
      });
  if (!own_error.empty()) out.error = own_error;
  else if (!e.empty()) out.error = "the update manifest could not be fetched: " + e;
  else if (status == 204) return out;
  else if (status < 200 || status > 299) out.error = "the update manifest could not be fetched: status " + status_text(status);
  else out.body = std::move(body);
  return out;
}

}  // namespace

std::string update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

std::variant<UpdateOffer, std::string> read_manifest(const std::string& body, const std::string& target) {
  Json m = Json::parse(body, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::string("the update manifest is not valid JSON");
  auto v = m.find("version");
  if (v == m.end() || !v->is_string() || v->get<std::string>().empty())
    return std::string("the update manifest has no version");
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object() || !platforms->contains(target) ||
      !(*platforms)[target].is_object())
    return "the update manifest has no entry for " + target;
  const Json& entry = (*platforms)[target];
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string() || url->get<std::string>().empty())
    return "the update manifest's entry for " + target + " has no url";
  auto sig = entry.find("signature");
  if (sig == entry.end() || !sig->is_string() || sig->get<std::string>().empty())
    return "the update manifest's entry for " + target + " has no signature";
  return UpdateOffer{v->get<std::string>(), url->get<std::string>(), sig->get<std::string>()};
}

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // A pre-release comes before its release; identifiers compare one by one.
  if (va->pre.empty() || vb->pre.empty()) return cmp(va->pre.empty(), vb->pre.empty());
  for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros in a number
      if (int c = cmp(x, y)) return c;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (int c = cmp(x, y)) {
      return c;
    }
  }
  return cmp(va->pre.size(), vb->pre.size());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t bytes_per_second(std::uint64_t received, std::int64_t elapsed_ns) {
  double secs = static_cast<double>(elapsed_ns) / 1e9;
  if (secs < 0.05) secs = 0.05;
  double bps = static_cast<double>(received) / secs;
  if (!(bps > 0)) return 0;
  if (bps >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bps);
}

std::optional<std::uint64_t> content_length(const std::string& value) {
  if (value.empty() || value.size() > 20 || !numeric(value)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  if (errno == ERANGE || *end) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::string install_executable(const std::string& target, const std::string& package,
                               const std::function<std::string(const std::string&)>& verify) {
  const std::string prefix = "the update could not be installed: ";
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return prefix + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return prefix + "the program's file is not a plain file";
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string tmp = dir + "/.tessivane-update-XXXXXX";
  // mkstemp makes the file 0600: nobody can run or change it while it is written.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return prefix + std::strerror(errno);
  auto give_up = [&](const std::string& why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return prefix + why;
  };
  if (!write_all(fd, package) || ::fsync(fd) != 0) return give_up(std::strerror(errno));
  // What lies on disk is what will run: it is checked again as read back.
  auto on_disk = read_all(fd);
  if (!on_disk) return give_up(std::strerror(errno));
  if (std::string e = verify(*on_disk); !e.empty()) return give_up(e);
  if (::fchmod(fd, st.st_mode & 0755) != 0) return give_up(std::strerror(errno));
  if (::fsync(fd) != 0) return give_up(std::strerror(errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return prefix + std::strerror(errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return prefix + why;
  }
  // The rename itself reaches the disk with the folder.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

shell::Answer cmd_update_check(const CommandContext&, const Args& args) {
  const bool install = args.flag(0);
  send(Json{{"state", "checking"}});
  auto fail = [](const std::string& detail) {
    send(Json{{"state", "error"}, {"detail", detail}});
    return shell::answer_error(detail);
  };

  // The updater from the built-in settings.
  const auto& config = shell::configuration();
  const std::string pubkey = updater_pubkey();
  if (pubkey.empty()) return fail("the updater has no public key in this build");
  auto key = read_minisign_key(pubkey);
  if (auto* e = std::get_if<std::string>(&key)) return fail(*e);
  if (config.updater.endpoints.empty()) return fail("the updater has no endpoint in this build");

  // The check.
  ManifestFetch manifest = fetch_manifest(config.updater.endpoints.front());
  if (!manifest.error.empty()) return fail(manifest.error);
  if (!manifest.body) {
    send(Json{{"state", "none"}});
    return shell::answer_value("none");
  }
  auto read = read_manifest(*manifest.body, update_target());
  if (auto* e = std::get_if<std::string>(&read)) return fail(*e);
  const UpdateOffer offer = std::get<UpdateOffer>(read);
  auto order = compare_versions(offer.version, config.identity.version);
  if (!order) return fail("the update manifest's version is not a version: " + offer.version);
  // Only a newer version is ever offered: the same or an older one is none.
  if (*order <= 0) {
    send(Json{{"state", "none"}});
    return shell::answer_value("none");
  }
  if (!config::url_in_fetch_scope(offer.url, config.capability.fetch_scope))
    return fail("the update package is not on the server's own address");
  const std::string& v = offer.version;
  send(Json{{"state", "available"}, {"version", v}});
  if (!install) return shell::answer_value("available " + v);

  // The download.
  send(Json{{"state", "downloading"}, {"version", v}, {"received", 0}, {"total", nullptr}, {"bps", 0}});
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  const Clock::time_point start = now();
  Clock::time_point last = start;
  std::string package, own_error;
  std::string e = shell::http_get(
      offer.url, {{"Accept", "application/octet-stream"}},
      [&](const shell::HttpHead& head) {
        if (head.status < 200 || head.status > 299) {
          own_error = "Download request failed with status: " + status_text(head.status);
          return false;
        }
        if (auto len = header(head.headers, "content-length")) total = content_length(*len);
        if (total && *total > kMaxPackage) {
          own_error = kPackageTooLarge;
          return false;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        received = saturating_add(received, n);
        if (package.size() + n > kMaxPackage) {
          own_error = kPackageTooLarge;
          return false;
        }
        const Clock::time_point t = now();
        const std::uint64_t bps =
            bytes_per_second(received, std::chrono::duration_cast<std::chrono::nanoseconds>(t - start).count());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count();
        if (ms > 99 || (total && received >= *total)) {
          last = t;
          send(Json{{"state", "downloading"},
                    {"version", v},
                    {"received", received},
                    {"total", total ? Json(*total) : Json(nullptr)},
                    {"bps", bps}});
        }
        package.append(data, n);
        return true;
      });
  if (!own_error.empty()) return fail(own_error);
  if (!e.empty()) return fail(e);

  // Verification, then the install of exactly the verified bytes.
  send(Json{{"state", "installing"}, {"version", v}});
  const MinisignKey& k = std::get<MinisignKey>(key);
  auto check = [&](const std::string& bytes) -> std::string {
    if (std::string bad = verify_minisign(bytes, offer.signature, k); !bad.empty()) return bad;
    if (bytes.size() < 4 || bytes.compare(0, 4, "\x7f" "ELF") != 0)
      return "the update package is not a program for this desktop";
    return {};
  };
  if (std::string bad = check(package); !bad.empty()) return fail(bad);
  Target target = running_executable();
  if (!target.error.empty()) return fail(target.error);
  if (std::string bad = install_executable(target.path, package, check); !bad.empty()) return fail(bad);
  send(Json{{"state", "installed"}, {"version", v}});
  return shell::answer_value("installed " + v);
}

void set_update_clock_for_tests(UpdateClock clock) {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  g_clock = std::move(clock);
}

void set_install_target_for_tests(std::optional<std::string> path) {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  g_install_target = std::move(path);
}

}  // namespace tessivane
