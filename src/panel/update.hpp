// The updater: is a newer signed version offered on the server, and when
// asked, download it, verify it and install it, announcing every step with
// "qvx:update".
//
// On this desktop the program is one executable file. Installing replaces
// that file: the verified bytes go to a private temporary file beside it,
// are flushed to disk, checked again as they lie on disk, made executable
// and renamed over the old file in one step. The running program goes on
// from the old file, which the system keeps until it ends; the next start
// runs the new one. The run remembers the version it installed, so a later
// check offers nothing that is not newer than that, and refuses at once an
// install it already found it cannot do, until the manifest changes.
//
// The version that decides is signed: the trusted comment of the package's
// signature names it with the platform ("version:5.2.0<TAB>platform:linux-
// x86_64"), and it must be the manifest's and newer than the running one.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command.hpp"
#include "panel/minisign.hpp"

namespace tessivane {

// The manifest's entry for this desktop, as the check reads it.
struct UpdateOffer {
  std::string version, url, signature;
};

// The manifest's platform key for this build ("linux-x86_64" ...).
std::string update_target();

// Reads a manifest document: an offer, or the error text.
std::variant<UpdateOffer, std::string> read_manifest(const std::string& body, const std::string& target);

// A semantic version of at most kMaxVersionText characters; nothing for
// anything else, read in one pass whatever its length.
constexpr std::size_t kMaxVersionText = 64;
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
std::optional<Version> parse_version(std::string_view text);

// Semantic versions: <0, 0, >0 as a is older, the same, newer than b;
// nothing when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// What the signer vouches for in the trusted comment: tab-separated fields,
// among them exactly one "version:" and one "platform:"; others are ignored.
struct SignedRelease {
  std::string version, platform;
};
std::variant<SignedRelease, std::string> read_signed_release(std::string_view trusted_comment);

// The offer's signature checked without the package: key id, the global
// signature over the trusted comment, and its release: this platform, the
// manifest's version, newer than `running_version`. The error text, empty
// when the offer may be downloaded.
std::string check_signed_offer(const UpdateOffer& offer, const MinisignKey& key, const std::string& running_version,
                               const std::string& target);

// The download's progress arithmetic.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// Whole bytes per second over `elapsed_ns` (at least 0.05 s counted).
std::uint64_t bytes_per_second(std::uint64_t received, std::int64_t elapsed_ns);
// The Content-Length value as a number, when it is one.
std::optional<std::uint64_t> content_length(const std::string& value);

// Replaces `target` with `package` as described above. `verify` is asked
// about the bytes as read back from the temporary file before they become
// executable. The error text, empty on success.
std::string install_executable(const std::string& target, const std::string& package,
                               const std::function<std::string(const std::string&)>& verify);

shell::Answer cmd_update_check(const CommandContext&, const Args&);

// Test seams: the clock of the download's progress, and the file the
// install replaces (else the running executable); setting the file also
// forgets what this run remembered.
using UpdateClock = std::function<std::chrono::steady_clock::time_point()>;
void set_update_clock_for_tests(UpdateClock clock);
void set_install_target_for_tests(std::optional<std::string> path);

}  // namespace tessivane
