// Single-instance guard over a Unix socket in the user's runtime folder.
//
// A later launch connects, checks that the listener runs as the same user,
// sends "QVX1", a 4-byte big-endian length and a JSON object
// {"args": [...], "cwd": "..."}, and ends. The running instance accepts only
// peers of its own user id and reads them on the event loop without blocking:
// a few peers at a time, each under one deadline, each message no larger than
// a launch can send. A flood of slow peers costs no thread and little memory,
// and cannot hold a real launch back: the oldest peer makes room for a new
// one, and a real launch has sent everything by the time it is accepted.
// Corrupt messages are dropped; a socket left by a crashed instance (nobody
// answers) is replaced.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>

#include "config/app_config.hpp"
#include "shell/gtk/internal.hpp"

namespace tessivane::shell::gtk {
namespace {

// A launch's arguments are bounded by the kernel (ARG_MAX, a few MiB for
// argv and the environment together); the sender keeps within this bound by
// dropping the arguments that hold no link, which are all the receiver uses.
constexpr size_t kMaxMessage = 1024u * 1024u;
constexpr size_t kMaxPeers = 8;
constexpr guint kPeerDeadlineMs = 1000;
int g_listen_fd = -1;
std::string g_socket_path;

// The user's runtime folder when the session has a private one; else a folder
// in the user's own data folder. Never a fixed name in a shared folder, which
// another user could make first and so switch the guard off.
std::string runtime_dir(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (xdg && *xdg == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) == 0)
    return std::string(xdg) + "/" + identifier;
  if (g_config->folders.local_data.empty()) return {};
  return g_config->folders.local_data + "/run";
}

bool peer_is_us(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// 1: handed over (or, without argv, somebody listens); 0: nobody listens;
// -1: something listens that is not us.
int hand_over(const std::string& path, int argc, char** argv) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_un a = address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  if (!peer_is_us(fd)) {
    ::close(fd);
    return -1;
  }
  if (!argv) {  // only asking whether someone listens
    ::close(fd);
    return 1;
  }
  set_timeouts(fd, 5);
  Json msg;
  msg["args"] = Json::array();
  for (int i = 0; i < argc; ++i) msg["args"].push_back(argv[i] ? argv[i] : "");
  char cwd[4096];
  msg["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  std::string body = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (body.size() > kMaxMessage) {
    // Only words that may hold a return link matter to the receiver.
    Json kept = Json::array();
    for (const auto& a : msg["args"]) {
      std::string lower = a.get<std::string>();
      for (char& c : lower) c = g_ascii_tolower(c);
      if (lower.find("tessivane://") != std::string::npos) kept.push_back(a);
    }
    msg["args"] = kept;
    body = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (body.size() > kMaxMessage) body = R"({"args":[],"cwd":""})";
  std::string frame = "QVX1";
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<char>((n >> s) & 0xff));
  frame += body;
  bool ok = write_all(fd, frame.data(), frame.size());
  ::close(fd);
  return ok ? 1 : 0;
}

void deliver_message(const std::string& body) {
  Json msg = Json::parse(body, nullptr, false);
  if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) return;
  std::vector<std::string> args;
  for (const auto& a : msg["args"]) {
    if (!a.is_string()) return;
    args.push_back(a.get<std::string>());
  }
  std::string cwd = msg.contains("cwd") && msg["cwd"].is_string() ? msg["cwd"].get<std::string>() : "";
  if (g_spec.on_second_launch) g_spec.on_second_launch(std::move(args), std::move(cwd));
}

// One connected launch being read, on the event loop.
struct Peer {
  int fd = -1;
  guint watch = 0, deadline = 0;
  std::string received;
};
std::deque<Peer*> g_peers;

void drop_peer(Peer* p) {
  g_peers.erase(std::remove(g_peers.begin(), g_peers.end(), p), g_peers.end());
  if (p->watch) g_source_remove(p->watch);
  if (p->deadline) g_source_remove(p->deadline);
  ::close(p->fd);
  delete p;
}

gboolean on_peer_deadline(gpointer data) {
  auto* p = static_cast<Peer*>(data);
  p->deadline = 0;  // this source ends with the return
  drop_peer(p);
  return G_SOURCE_REMOVE;
}

gboolean on_peer_readable(gint, GIOCondition, gpointer data) {
  auto* p = static_cast<Peer*>(data);
  char chunk[64 * 1024];
  for (;;) {
    ssize_t r = ::recv(p->fd, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (r <= 0) break;  // closed before the message was whole, or failed
    p->received.append(chunk, static_cast<size_t>(r));
    if (p->received.size() < 8) continue;
    if (std::memcmp(p->received.data(), "QVX1", 4) != 0) break;
    uint32_t n = 0;
    for (int i = 4; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(p->received[i]);
    if (n > kMaxMessage || p->received.size() > 8 + static_cast<size_t>(n)) break;
    if (p->received.size() == 8 + static_cast<size_t>(n)) {
      std::string body = p->received.substr(8);
      p->watch = 0;  // this source ends with the return
      drop_peer(p);
      deliver_message(body);
      return G_SOURCE_REMOVE;
    }
  }
  p->watch = 0;
  drop_peer(p);
  return G_SOURCE_REMOVE;
}

gboolean on_accept(gint fd, GIOCondition, gpointer) {
  int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (peer < 0) return G_SOURCE_CONTINUE;
  if (!peer_is_us(peer)) {
    ::close(peer);
    return G_SOURCE_CONTINUE;
  }
  // A new peer makes room by ending the one that has waited longest: a real
  // launch has sent its message before it is accepted, a stalling one has not.
  if (g_peers.size() >= kMaxPeers) drop_peer(g_peers.front());
  auto* p = new Peer{peer, 0, 0, {}};
  g_peers.push_back(p);
  p->watch = g_unix_fd_add(peer, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_peer_readable, p);
  p->deadline = g_timeout_add(kPeerDeadlineMs, on_peer_deadline, p);
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool claim_single_instance(const std::string& identifier, int argc, char** argv) {
  std::string dir = runtime_dir(identifier);
  if (dir.empty() || !config::make_private_dir(dir)) {
    std::fprintf(stderr, "[tessivane] %s is not a private folder; running without the single-instance guard\n",
                 dir.c_str());
    return true;
  }
  std::string path = dir + "/instance.sock";
  // A socket address holds 107 bytes; a longer path is reached through a
  // handle on the folder, held for the life of the process.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) path = "/proc/self/fd/" + std::to_string(dir_fd) + "/instance.sock";
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    int handed = hand_over(path, argc, argv);
    if (handed == 1) return false;
    if (handed == -1) {
      std::fprintf(stderr, "[tessivane] the instance socket belongs to another user; running without it\n");
      return true;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;
    sockaddr_un a = address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ::chmod(path.c_str(), 0600);
      ::listen(fd, 64);
      g_listen_fd = fd;
      g_socket_path = path;
      g_unix_fd_add(fd, G_IO_IN, on_accept, nullptr);
      return true;
    }
    int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) return true;
    // Someone else's bind won the race, or the socket is stale: a connect
    // tells which. A stale one is removed and the bind tried again.
    if (hand_over(path, 0, nullptr) == 0) ::unlink(path.c_str());
    else if (hand_over(path, argc, argv) == 1) return false;
    g_usleep(20000);
  }
  return true;
}

void release_single_instance() {
  if (g_listen_fd >= 0) {
    ::close(g_listen_fd);
    ::unlink(g_socket_path.c_str());
    g_listen_fd = -1;
  }
}

}  // namespace tessivane::shell::gtk
