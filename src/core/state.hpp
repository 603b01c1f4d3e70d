// The runtime state records: everything the core remembers between commands.
// Each record is created once at start-up, lives until the process ends and is
// guarded by its own lock, taken for one step at a time.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tessivane::talk {
struct Recording;  // the open input stream and its sample buffer
}

namespace tessivane {

// A guarded value. `broken` marks a guard whose holder failed half-way: from
// then on every user treats the record as unreadable.
template <class T>
struct Record {
  std::mutex mutex;
  T value{};
  bool broken = false;
};

// Scoped access to a record; empty (false) when the guard is broken.
template <class T>
class Held {
 public:
  explicit Held(Record<T>& r) : lock_(r.mutex), record_(&r) {}
  explicit operator bool() const { return !record_->broken; }
  T& operator*() const { return record_->value; }
  T* operator->() const { return &record_->value; }
  void mark_broken() { record_->broken = true; }

 private:
  std::unique_lock<std::mutex> lock_;
  Record<T>* record_;
};
template <class T>
Held<T> hold(Record<T>& r) {
  return Held<T>(r);
}

// The 32 x 32 brightness grid of the last box capture.
using FrameSignature = std::array<std::uint8_t, 1024>;

struct WindowEntry {
  std::int64_t hwnd = 0;
  std::string title;
};

// A rectangle that stays clickable while its frame is locked: physical
// pixels from the frame's top-left corner.
struct LiveRect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const LiveRect&) const = default;
};

struct AutoRead {
  std::atomic<std::uint64_t> interval_ms{3000};
  std::atomic<bool> enabled{false};
  Record<std::optional<std::chrono::steady_clock::time_point>> last_tick;
};

struct SnipFrame {
  Record<std::optional<std::string>> frame;  // PNG data URL of the frozen screen
  std::atomic<bool> overlay_open{false};
  std::atomic<bool> capturing{false};
  std::atomic<bool> key_held{false};
};

// The thirteen records, in the order they are created.
struct AppState {
  Record<std::optional<FrameSignature>> last_frame;        // LastFrame
  Record<std::optional<WindowEntry>> attached;             // Attached
  Record<std::optional<platform::NativeHandle>> last_foreign;  // LastForeign
  Record<std::map<std::string, std::vector<LiveRect>>> locks;  // Locks
  Record<bool> hidden;                                     // Hidden
  AutoRead auto_read;                                      // AutoRead
  Record<std::optional<std::string>> hide_key;             // HideKey
  Record<bool> armed;                                      // Armed
  Record<std::shared_ptr<talk::Recording>> mic;            // Mic
  Record<std::optional<std::string>> hotkey;               // Hotkey
  Record<std::optional<std::string>> translate_key;        // TranslateKey
  SnipFrame snip;                                          // SnipFrame
  Record<std::optional<std::string>> snip_key;             // SnipKey
};

// Creates the records (once; start-up and tests). A later call replaces them,
// which only tests do, between cases.
void create_state();
// The records. Reaching them before create_state() is a programming error and
// stops the program loudly.
AppState& state();

// Process-wide flags that are not records.
extern std::atomic<bool> TOPMOST_SUSPENDED;
extern std::atomic<bool> DRAGGING;
extern std::atomic<std::uint32_t> WATCH_TICK;
extern std::atomic<platform::NativeHandle> LAST_FOREGROUND;

}  // namespace tessivane
