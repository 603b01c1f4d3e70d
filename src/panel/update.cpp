/*
 * Looks for a newer signed release and, when asked, downloads it and puts it in place of the
 * running program's file. update_check drives the work in a fixed order: fetch the manifest,
 * compare versions, check the signed comment, probe the program's file, download, verify, then
 * write and rename. Progress goes out as "qvx:update" events, the outcome also as the answer.
 * g_memory carries the program file's identity, the installed version and a refused offer from one
 * call to the next; g_seams_mutex guards it and the clock, and is not held across a transfer.
 */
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
#include <new>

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

// Guards g_clock and g_memory. It is not recursive, so code holding it must not call now() or
// program_file().
std::mutex g_seams_mutex;
UpdateClock g_clock;

// A replacement clock runs under the lock, so it must not call back into
// set_update_clock_for_tests.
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

// A code outside the table stays a bare number: 404 gives "404 Not Found", 418 gives "418".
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

// HTTP header names ignore case. When a name comes more than once, the last value wins.
std::optional<std::string> header(const shell::HttpHeaders& headers, const char* name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name) == 0) found = v;
  return found;
}

bool numeric(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Writes all of `data`; false on any failure.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from `done`. A signal just repeats
    // the call, while a result of 0 counts as failure and cannot make the loop spin.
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
  // Writing left the offset at the end of the file; without the rewind the read would find
  // nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// "/opt/app/x" gives "/opt/app", "/x" gives "/", and a bare "x" gives ".".
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file the install replaces and the file it was when the program started
// (or when the program itself last replaced it). Taken at the first check:
// /proc/self/exe names the running image even after its file was replaced.
struct ProgramFile {
  // Set by the first lookup whether it worked or not, so a failed lookup is remembered along with
  // its error.
  bool known = false;
  std::string path, error;
  // Device and inode identify the file itself: a file renamed over the same path has another
  // inode.
  dev_t dev = 0;
  ino_t ino = 0;
};

// What this run remembers between calls: the version it installed, and the
// manifest whose install could not even start, with the reason.
struct UpdateMemory {
  ProgramFile file;
  std::optional<std::string> installed;
  // The key made by offer_key, and the sentence update_check repeats while the manifest still
  // gives that key.
  std::string blocked_offer, blocked_error;
};
UpdateMemory g_memory;  // under g_seams_mutex

constexpr const char* kReplaced = "the program's file was replaced while it runs; restart Tessivane\u2122 first";
const std::string kCannotInstall = "the update could not be installed: ";

// Returns a copy, so the caller can go on without the lock. Later calls answer from g_memory and
// do not look at /proc again.
ProgramFile program_file() {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  ProgramFile& f = g_memory.file;
  if (f.known) return f;
  f.known = true;
  char buf[4096];
  // readlink adds no terminating zero; `n` is the length that counts.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  struct stat st {};
  // stat through /proc/self/exe reaches the running image even when its name is gone, so the
  // recorded identity is that of the running file and not of whatever now lies at the path.
  if (n <= 0 || ::stat("/proc/self/exe", &st) != 0) {
    f.error = "the program's own file cannot be found";
    return f;
  }
  f.path.assign(buf, static_cast<size_t>(n));
  // Linux adds this ending to the link once the running file is unlinked. Cut off, the path is the
  // original one again, and replace_blocker can then see that another file, or none, is there.
  const std::string deleted = " (deleted)";
  if (f.path.size() > deleted.size() && f.path.compare(f.path.size() - deleted.size(), deleted.size(), deleted) == 0)
    f.path.resize(f.path.size() - deleted.size());
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f;
}

// A change in the version, the address or the signature gives another key, which lifts a
// remembered refusal.
std::string offer_key(const UpdateOffer& o) { return o.version + '\n' + o.url + '\n' + o.signature; }

// Whether the install could replace the program's file now: a plain file,
// still the one this run knows, in a folder this user can write, on the
// same file system as the folder (the rename is one step only there).
// Empty, or the sentence that says why not.
std::string replace_blocker(const ProgramFile& f) {
  if (!f.error.empty()) return f.error;
  struct stat st {};
  if (::stat(f.path.c_str(), &st) != 0) return kReplaced;
  if (st.st_dev != f.dev || st.st_ino != f.ino) return kReplaced;
  if (!S_ISREG(st.st_mode)) return kCannotInstall + "the program's file is not a plain file";
  const std::string dir = folder_of(f.path);
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) return kCannotInstall + "its folder " + dir + " cannot be read";
  // A single file can be a mount of its own, such as a bind mount; a rename from the folder onto
  // it would fail.
  if (dst.st_dev != st.st_dev)
    return kCannotInstall + "the program's file is mounted apart from its folder " + dir;
  // The honest test of the folder is to make a file in it.
  std::string probe = dir + "/.tessivane-update-XXXXXX";
  // mkostemp writes the real name over the XXXXXX in `probe`, which is the name unlink needs
  // below.
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    // Kept at once, because building the sentence may allocate and change errno.
    const int err = errno;
    return kCannotInstall + "the folder " + dir + " cannot be written (" + std::strerror(err) +
           "); install updates the way this copy was installed";
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// A transfer callback that never lets an exception into the HTTP library's
// C code: a throw ends the transfer and leaves its text in `error`.
template <class Fn>
auto guarded(std::string& error, Fn fn) {
  // `fn` is copied but `error` is held by reference, so `error` and whatever `fn` captures by
  // reference must outlive the transfer.
  return [&error, fn](auto&&... args) -> bool {
    try {
      return fn(std::forward<decltype(args)>(args)...);
    } catch (const std::bad_alloc&) {
      error = "there is not enough memory for the update";
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "the update check failed";
    }
    return false;
  };
}

// The manifest: its body, nothing for "no update" (204), or the error.
struct ManifestFetch {
  // Empty together with an empty `error` means the server answered 204.
  std::optional<std::string> body;
  std::string error;
};
ManifestFetch fetch_manifest(const std::string& endpoint) {
  ManifestFetch out;
  long status = 0;
  std::string body, own_error;
  std::string e = shell::http_get(
      endpoint, {{"Accept", "application/json"}},
      guarded(own_error,
              [&](const shell::HttpHead& head) {
                // The status is only noted here and judged after the transfer, so the body of an
                // error reply is read too, under the same size limit.
                status = head.status;
                return true;
              }),
      guarded(own_error, [&](const char* data, size_t len) {
        // Tested before the append, so `body` does not grow past the limit; exactly 1 MiB still
        // passes.
        if (body.size() + len > kMaxManifest) {
          own_error = "the update manifest is too large";
          return false;
        }
        body.append(data, len);
        return true;
      }));
  // own_error comes first: it holds the reason a callback stopped the transfer, which the text
  // from http_get need not name.
  if (!own_error.empty()) out.error = own_error;
  else if (!e.empty()) out.error = "the update manifest could not be fetched: " + e;
  else if (status == 204) return out;
  else if (status < 200 || status > 299) out.error = "the update manifest could not be fetched: status " + status_text(status);
  else out.body = std::move(body);
  return out;
}

}  // namespace

// Chosen when compiling. The name has to match both the key under "platforms" in the manifest and
// the platform in the signed comment.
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

namespace {
// Plain ASCII ranges, so the locale has no say in what counts as a digit or a letter.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
}  // namespace

// By hand, in one pass over at most kMaxVersionText characters: the text
// comes from the server, and a pattern engine's recursion on a long text is
// a crash.
std::optional<Version> parse_version(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionText) return std::nullopt;
  size_t at = 0;
  // Reads a run of digits from `at`: "0" and "10" pass, "01" and an empty run fail. `at` has moved
  // even on failure, which does no harm because the parse ends there.
  auto number = [&](std::uint64_t& out) {
    const size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    const size_t n = at - start;
    if (n == 0 || n > 18 || (n > 1 && text[start] == '0')) return false;  // 18 digits always fit
    out = 0;
    for (size_t i = start; i < at; ++i) out = out * 10 + static_cast<std::uint64_t>(text[i] - '0');
    return true;
  };
  // Steps over the dot only if there is one; the comma makes the whole expression true after the
  // step.
  auto dot = [&] { return at < text.size() && text[at] == '.' && (++at, true); };
  // Dot-separated identifiers of [0-9A-Za-z-], none empty.
  auto identifiers = [&](std::vector<std::string>* into, bool numbers_plain) {
    for (;;) {
      const size_t start = at;
      bool digits_only = true;
      while (at < text.size() && is_ident_char(text[at])) digits_only &= is_digit(text[at++]);
      const size_t n = at - start;
      if (n == 0) return false;
      // Leading zeros are refused in pre-release numbers but accepted in build metadata:
      // "1.0.0-01" fails, "1.0.0+01" passes.
      if (numbers_plain && digits_only && n > 1 && text[start] == '0') return false;
      if (into) into->emplace_back(text.substr(start, n));
      // Any other character ends the list without an error; the code after it decides whether that
      // character may stand there, as '+' may after a pre-release.
      if (at == text.size() || text[at] != '.') return true;
      ++at;
    }
  };
  // "1.2.3-rc.1+b5" gives 1, 2, 3 and the pre-release list "rc", "1"; "b5" is checked but not
  // kept, so build metadata has no part in comparisons.
  Version v;
  if (!number(v.major) || !dot() || !number(v.minor) || !dot() || !number(v.patch)) return std::nullopt;
  if (at < text.size() && text[at] == '-') {
    ++at;
    if (!identifiers(&v.pre, true)) return std::nullopt;
  }
  if (at < text.size() && text[at] == '+') {
    ++at;
    if (!identifiers(nullptr, false)) return std::nullopt;
  }
  // Anything left over refuses the text, as in "1.2.3x".
  if (at != text.size()) return std::nullopt;
  return v;
}

// Expects an object with "version" and, under "platforms" and the target's name, a "url" and a
// "signature", each a string that is not empty. Other members are ignored.
std::variant<UpdateOffer, std::string> read_manifest(const std::string& body, const std::string& target) {
  const std::string unreadable = "the update manifest is unreadable";
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested on
  // the next line.
  Json m = Json::parse(body, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::string("the update manifest is not valid JSON");
  auto v = m.find("version");
  if (v == m.end() || (v->is_string() && v->get_ref<const std::string&>().empty()))
    return std::string("the update manifest has no version");
  if (!v->is_string() || !parse_version(v->get_ref<const std::string&>())) return unreadable;
  auto platforms = m.find("platforms");
  // The order of the tests matters: operator[] on a missing key would add a null entry, so
  // contains() has to come first.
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

// Gives -1, 0 or 1 as `a` is older than, level with or newer than `b`, and nothing when either
// text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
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
      // The shorter number is the smaller one, and equal lengths compare as text, so "2" comes
      // before "10" and no length can overflow an integer.
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros in a number
      if (int c = cmp(x, y)) return c;
    } else if (nx != ny) {
      // A number ranks below a word: 1.0.0-1 comes before 1.0.0-a.
      return nx ? -1 : 1;
    } else if (int c = cmp(x, y)) {
      return c;
    }
  }
  // With the shared identifiers equal, the longer list is the later version: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  return cmp(va->pre.size(), vb->pre.size());
}

// Splits the comment at tabs: "version:1.4.0" and "platform:linux-x86_64" in either order give
// that pair. Fields with other names are skipped.
std::variant<SignedRelease, std::string> read_signed_release(std::string_view comment) {
  std::optional<std::string> version, platform;
  // `<=` also visits an empty field at the very end; `start` then becomes size + 1 and the loop
  // stops.
  for (size_t start = 0; start <= comment.size();) {
    size_t tab = comment.find('\t', start);
    if (tab == std::string_view::npos) tab = comment.size();
    const std::string_view field = comment.substr(start, tab - start);
    for (auto [name, into] : {std::pair{std::string_view("version:"), &version},
                              std::pair{std::string_view("platform:"), &platform}}) {
      if (field.substr(0, name.size()) != name) continue;
      // A second value is refused outright, so there is no question of which one counts.
      if (*into) return std::string("the update's signature names its release twice");
      *into = std::string(field.substr(name.size()));
    }
    start = tab + 1;
  }
  if (!version) return std::string("the update's signature does not name its version");
  if (!platform) return std::string("the update's signature does not name its platform");
  return SignedRelease{*version, *platform};
}

// Ties the manifest to the signature and returns an empty string when they agree. It needs only
// the signature file, which lets update_check call it before downloading.
std::string check_signed_offer(const UpdateOffer& offer, const MinisignKey& key, const std::string& running_version,
                               const std::string& target) {
  TrustedComment comment = read_trusted_comment(offer.signature, key);
  if (!comment.error.empty()) return comment.error;
  auto release = read_signed_release(comment.text);
  if (auto* e = std::get_if<std::string>(&release)) return *e;
  const SignedRelease& r = std::get<SignedRelease>(release);
  if (r.platform != target) return "the update is signed for another platform";
  // This compares the texts, which is stricter than comparing ranks: "1.2.0" and "1.2.0+a" rank
  // equal but do not pass here.
  if (r.version != offer.version) return "the update is signed as another version than the manifest names";
  auto order = compare_versions(r.version, running_version);
  // Level or older versions are refused, so an old release with a valid signature cannot be
  // offered as an update.
  if (!order || *order <= 0) return "the update is signed as a version that is not newer than this one";
  return {};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Subtracting from the maximum cannot wrap, whereas testing a + b afterwards would already have
  // lost the carry.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t bytes_per_second(std::uint64_t received, std::int64_t elapsed_ns) {
  double secs = static_cast<double>(elapsed_ns) / 1e9;
  // Times under 50 ms count as 50 ms, which avoids a division by zero and wild first readings:
  // 1000 bytes after 0 ns give 20000 per second.
  if (secs < 0.05) secs = 0.05;
  double bps = static_cast<double>(received) / secs;
  if (!(bps > 0)) return 0;
  // Converting a double beyond the integer's range is undefined in C++, so the largest value is
  // returned before the cast.
  if (bps >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bps);
}

std::optional<std::uint64_t> content_length(const std::string& value) {
  // The largest 64-bit value has 20 digits. The digit test also keeps out signs and blanks, which
  // strtoull would accept: it turns "-1" into a huge number.
  if (value.empty() || value.size() > 20 || !numeric(value)) return std::nullopt;
  // strtoull sets errno only on a failure, so an older ERANGE would be mistaken for its own.
  // Twenty nines pass the length test and are caught this way.
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  if (errno == ERANGE || *end) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// Writes a temporary file beside the target, checks it and renames it over the target, so the path
// holds the old program or the complete new one. `verify` returns an empty string to accept the
// bytes; so does this function on success.
std::string install_executable(const std::string& target, const std::string& package,
                               const std::function<std::string(const std::string&)>& verify) {
  const std::string prefix = "the update could not be installed: ";
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return prefix + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return prefix + "the program's file is not a plain file";
  const std::string dir = folder_of(target);
  std::string tmp = dir + "/.tessivane-update-XXXXXX";
  // mkstemp makes the file 0600: nobody can run or change it while it is written.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return prefix + std::strerror(errno);
  // Callers build `why` from errno before this runs, so close and unlink cannot change the reason.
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
  // Takes over the old file's permissions without write access for group and others or any set-id
  // bit: 0775 becomes 0755, 0700 stays. The file becomes executable only after its bytes were
  // verified.
  if (::fchmod(fd, st.st_mode & 0755) != 0) return give_up(std::strerror(errno));
  // The new mode has to be on disk before the rename makes the file visible under the program's
  // name.
  if (::fsync(fd) != 0) return give_up(std::strerror(errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return prefix + std::strerror(errno);
  }
  // The running process keeps its old image, since the rename only changes which file the name
  // leads to.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return prefix + why;
  }
  // The rename itself reaches the disk with the folder.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures here are not reported, because the new file is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

// The page listening for events and the caller waiting for the answer get the same text.
shell::Answer fail(const std::string& detail) {
  send(Json{{"state", "error"}, {"detail", detail}});
  return shell::answer_error(detail);
}

// Used after an install and again by later checks that find nothing newer than it.
shell::Answer answer_installed(const std::string& version) {
  send(Json{{"state", "installed"}, {"version", version}});
  return shell::answer_value("installed " + version);
}

// Without `install` this ends at "available". A later call with it starts again from the manifest
// and repeats the checks, as nothing of the offer is kept in between.
shell::Answer update_check(bool install) {
  send(Json{{"state", "checking"}});

  // The updater from the built-in settings.
  const auto& config = shell::configuration();
  const std::string pubkey = updater_pubkey();
  if (pubkey.empty()) return fail("the updater has no public key in this build");
  auto key = read_minisign_key(pubkey);
  if (auto* e = std::get_if<std::string>(&key)) return fail(*e);
  const MinisignKey& k = std::get<MinisignKey>(key);
  // front() below needs an entry to exist. Further endpoints are not tried.
  if (config.updater.endpoints.empty()) return fail("the updater has no endpoint in this build");

  // The check.
  ManifestFetch manifest = fetch_manifest(config.updater.endpoints.front());
  if (!manifest.error.empty()) return fail(manifest.error);
  std::optional<std::string> installed;
  {
    std::lock_guard<std::mutex> g(g_seams_mutex);
    installed = g_memory.installed;
  }
  // Once this run has installed a version, that is what the next start runs:
  // nothing newer than it is the pending restart again, not an offer.
  if (!manifest.body) {
    if (installed) return answer_installed(*installed);
    send(Json{{"state", "none"}});
    return shell::answer_value("none");
  }
  auto read = read_manifest(*manifest.body, update_target());
  if (auto* e = std::get_if<std::string>(&read)) return fail(*e);
  const UpdateOffer offer = std::get<UpdateOffer>(read);
  const std::string& v = offer.version;
  std::string blocked;
  {
    std::lock_guard<std::mutex> g(g_seams_mutex);
    // Only looked up here. The refusal is used after the version tests, so an offer that is no
    // longer newer answers "none" or "installed" instead.
    if (g_memory.blocked_offer == offer_key(offer)) blocked = g_memory.blocked_error;
  }
  if (installed) {
    auto order = compare_versions(v, *installed);
    if (!order) return fail("the update manifest is unreadable");
    // Running 1.0.0 with 1.1.0 installed, a manifest naming 1.1.0 answers "installed", while 1.2.0
    // goes on as a new offer.
    if (*order <= 0) return answer_installed(*installed);
  }
  auto order = compare_versions(v, config.identity.version);
  if (!order) return fail("this build's own version is unreadable");
  // Only a newer version is ever offered: the same or an older one is none.
  if (*order <= 0) {
    send(Json{{"state", "none"}});
    return shell::answer_value("none");
  }
  // An install that could not start stays refused until the manifest changes.
  if (!blocked.empty()) return fail(blocked);
  if (!config::url_in_fetch_scope(offer.url, config.capability.fetch_scope))
    return fail("the update package is not on the server's own address");
  // The version that decides is the one the signature vouches for.
  if (std::string bad = check_signed_offer(offer, k, config.identity.version, update_target()); !bad.empty())
    return fail(bad);
  send(Json{{"state", "available"}, {"version", v}});
  if (!install) return shell::answer_value("available " + v);

  // Nothing is downloaded for an install that cannot replace the file.
  const ProgramFile program = program_file();
  if (std::string bad = replace_blocker(program); !bad.empty()) {
    {
      // Only a refusal before the download is remembered. Failures from the transfer onwards are
      // not, so the next call tries those again.
      std::lock_guard<std::mutex> g(g_seams_mutex);
      g_memory.blocked_offer = offer_key(offer);
      g_memory.blocked_error = bad;
    }
    return fail(bad);
  }

  // The download.
  send(Json{{"state", "downloading"}, {"version", v}, {"received", 0}, {"total", nullptr}, {"bps", 0}});
  std::uint64_t received = 0;
  // Stays empty when the server sends no usable Content-Length; the events then carry a null
  // total.
  std::optional<std::uint64_t> total;
  const Clock::time_point start = now();
  Clock::time_point last = start;
  std::string package, own_error;
  std::string e = shell::http_get(
      offer.url, {{"Accept", "application/octet-stream"}},
      guarded(own_error,
              [&](const shell::HttpHead& head) {
                // Returning false here ends the transfer before an error page is taken for the
                // package.
                if (head.status < 200 || head.status > 299) {
                  own_error = "Download request failed with status: " + status_text(head.status);
                  return false;
                }
                if (auto len = header(head.headers, "content-length")) total = content_length(*len);
                if (total && *total > kMaxPackage) {
                  own_error = kPackageTooLarge;
                  return false;
                }
                // The limit was checked just above, so the server's number cannot ask for more
                // than 256 MiB.
                if (total) package.reserve(static_cast<size_t>(*total));
                return true;
              }),
      guarded(own_error, [&](const char* data, size_t n) {
        received = saturating_add(received, n);
        // The bytes are counted as well, because the announced length may be missing or too small.
        if (package.size() + n > kMaxPackage) {
          own_error = kPackageTooLarge;
          return false;
        }
        const Clock::time_point t = now();
        const std::uint64_t bps =
            bytes_per_second(received, std::chrono::duration_cast<std::chrono::nanoseconds>(t - start).count());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count();
        // Spaces progress events at least 100 ms apart, except that reaching the total reports at
        // once. Chunks at 40 and 110 ms give one event, at 110.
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
      }));
  if (!own_error.empty()) return fail(own_error);
  if (!e.empty()) return fail(e);

  // Verification, then the install of exactly the verified bytes.
  send(Json{{"state", "installing"}, {"version", v}});
  // Runs twice: on the downloaded bytes before anything is written, and inside install_executable
  // on the bytes read back from disk.
  auto check = [&](const std::string& bytes) -> std::string {
    if (std::string bad = verify_minisign(bytes, offer.signature, k); !bad.empty()) return bad;
    // ELF files begin with these four bytes. The literal is split because the E would otherwise be
    // read as another hex digit of \x7f.
    if (bytes.size() < 4 || bytes.compare(0, 4, "\x7f" "ELF") != 0)
      return "the update package is not a program for this desktop";
    return {};
  };
  if (std::string bad = check(package); !bad.empty()) return fail(bad);
  // The download took a while: the file must still be the one checked.
  if (std::string bad = replace_blocker(program); !bad.empty()) return fail(bad);
  if (std::string bad = install_executable(program.path, package, check); !bad.empty()) return fail(bad);
  {
    struct stat st {};
    std::lock_guard<std::mutex> g(g_seams_mutex);
    // The rename put a new inode at the path. Recording it lets a later install in this run pass
    // replace_blocker, which would otherwise report the file as replaced.
    if (::stat(program.path.c_str(), &st) == 0) {
      g_memory.file.dev = st.st_dev;
      g_memory.file.ino = st.st_ino;
    }
    g_memory.installed = v;
  }
  return answer_installed(v);
}

}  // namespace

// Every way out of the check sends "error" when it fails, a thrown one too.
shell::Answer cmd_update_check(const CommandContext&, const Args& args) {
  const bool install = args.flag(0);
  try {
    return update_check(install);
  } catch (const std::bad_alloc&) {
    return fail("there is not enough memory for the update");
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("the update check failed");
  }
}

// An empty clock brings back steady_clock.
void set_update_clock_for_tests(UpdateClock clock) {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  g_clock = std::move(clock);
}

// Clears the installed version and any refusal as well. With a path, that file stands in for the
// program and /proc/self/exe is not consulted; without one, the next program_file() call looks it
// up afresh.
void set_install_target_for_tests(std::optional<std::string> path) {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  g_memory = UpdateMemory{};
  if (!path) return;
  struct stat st {};
  g_memory.file.known = true;
  g_memory.file.path = *path;
  if (::stat(path->c_str(), &st) == 0) {
    g_memory.file.dev = st.st_dev;
    g_memory.file.ino = st.st_ino;
  } else {
    g_memory.file.error = "the program's own file cannot be found";
  }
}

}  // namespace tessivane
