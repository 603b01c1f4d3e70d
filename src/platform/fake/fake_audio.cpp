/*
 * Plays the sound server in memory: devices are looked up by id in the shared Audio state, and
 * streams are built, started, fed and dropped under that state's one mutex. build_input_stream
 * gives the owner the stream and keeps a raw pointer in streams(), through which the feed
 * functions and fail_stream reach its callbacks. Nothing is delivered to a stream until
 * start_input_stream has marked it started. Callbacks run on the thread that feeds, not on one of
 * their own.
 */
#include "platform/fake/fake_audio.hpp"

#include <algorithm>

namespace tessivane::platform {

// A fake stream is only its callbacks; the one lock of the fake sound server
// is held while a block is delivered and while a stream is dropped, so a
// dropped stream never sees a callback afterwards, as with a real capture
// thread that is joined on drop.
struct InputStream {
  std::string device_id;
  InputConfig config;
  DataCallback on_data;
  StreamErrorCallback on_error;
  bool started = false;
};

namespace fake {

namespace {
// Oldest first and not owning. InputStreamDrop takes a stream out of the list before deleting it,
// so no pointer here outlives its stream.
std::vector<InputStream*>& streams() {
  static std::vector<InputStream*> s;
  return s;
}
}  // namespace

Audio& audio() {
  static Audio a;
  return a;
}

void reset_audio() {
  auto& a = audio();
  std::lock_guard<std::mutex> g(a.mutex);
  a.devices.clear();
  a.default_index.reset();
  a.list_error.reset();
  a.log.clear();
  // Streams a test left open stay valid for their owners; they are only
  // forgotten as feed targets.
  streams().clear();
  a.open_streams = 0;
}

namespace {
// Fn is the callback type that goes with samples of type T. The search goes from the newest stream
// back and settles on the first started one: with A started and a newer B only built, the block
// goes to A.
template <class T, class Fn>
bool feed(const std::vector<T>& block) {
  auto& a = audio();
  // Held during the callback and not recursive, so a callback must not drop a stream or call
  // anything else that takes this mutex.
  std::lock_guard<std::mutex> g(a.mutex);
  for (auto it = streams().rbegin(); it != streams().rend(); ++it) {
    if (!(*it)->started) continue;
    auto* fn = std::get_if<Fn>(&(*it)->on_data);
    // A wrong format ends the search: an F32 block returns false when the newest started stream
    // takes I16, even if an older F32 stream is running.
    if (!fn || !*fn) return false;
    (*fn)(block.data(), block.size());
    return true;
  }
  return false;
}
}  // namespace

bool feed_f32(const std::vector<float>& block) { return feed<float, SamplesF32>(block); }
bool feed_i16(const std::vector<std::int16_t>& block) { return feed<std::int16_t, SamplesI16>(block); }
bool feed_u16(const std::vector<std::uint16_t>& block) { return feed<std::uint16_t, SamplesU16>(block); }

bool fail_stream(const std::string& error) {
  auto& a = audio();
  std::lock_guard<std::mutex> g(a.mutex);
  for (auto it = streams().rbegin(); it != streams().rend(); ++it) {
    if (!(*it)->started) continue;
    // A stream without an error callback still counts as reached, so the result is true.
    if ((*it)->on_error) (*it)->on_error(error);
    return true;
  }
  return false;
}

}  // namespace fake

using fake::audio;

void InputStreamDrop::operator()(InputStream* s) const {
  if (!s) return;
  {
    auto& a = audio();
    std::lock_guard<std::mutex> g(a.mutex);
    auto& all = fake::streams();
    auto it = std::find(all.begin(), all.end(), s);
    // Not found after reset_audio, which has already set open_streams to 0; lowering it again
    // would give -1. The drop is logged and the stream deleted either way.
    if (it != all.end()) {
      all.erase(it);
      a.open_streams -= 1;
    }
    a.log.push_back("drop " + s->device_id);
  }
  // Outside the lock, so destructors of whatever the callbacks captured may themselves call into
  // the fake.
  delete s;
}

namespace {
// The caller holds the mutex, and the pointer is good only while the device list is unchanged. The
// first of two equal ids wins.
const fake::FakeAudioDevice* find_device(const std::string& id) {
  for (const auto& d : audio().devices)
    if (d.id == id) return &d;
  return nullptr;
}
AudioDevice as_device(const fake::FakeAudioDevice& d) { return AudioDevice{d.id, d.name}; }
}  // namespace

std::optional<AudioDevice> default_input_device() {
  std::lock_guard<std::mutex> g(audio().mutex);
  const auto& a = audio();
  // The index is checked against the list at each call: index 2 with two devices means no default.
  if (!a.default_index || *a.default_index >= a.devices.size()) return std::nullopt;
  return as_device(a.devices[*a.default_index]);
}

std::variant<std::vector<AudioDevice>, std::string> input_devices() {
  std::lock_guard<std::mutex> g(audio().mutex);
  if (audio().list_error) return *audio().list_error;
  std::vector<AudioDevice> out;
  for (const auto& d : audio().devices) out.push_back(as_device(d));
  return out;
}

std::optional<std::string> device_name(const AudioDevice& device) {
  std::lock_guard<std::mutex> g(audio().mutex);
  const auto* d = find_device(device.id);
  if (!d) return std::nullopt;
  return d->name;
}

std::variant<InputConfig, std::string> default_input_config(const AudioDevice& device) {
  std::lock_guard<std::mutex> g(audio().mutex);
  const auto* d = find_device(device.id);
  if (!d) return std::string("the device is gone");
  if (d->config_error) return *d->config_error;
  return d->config;
}

std::variant<InputStreamPtr, std::string> build_input_stream(const AudioDevice& device, const InputConfig& config,
                                                             DataCallback on_data, StreamErrorCallback on_error) {
  auto& a = audio();
  std::lock_guard<std::mutex> g(a.mutex);
  const auto* d = find_device(device.id);
  if (!d) return std::string("the device is gone");
  if (d->build_error) return *d->build_error;
  // Refused builds have returned by now, so the log and open_streams count only streams that
  // exist.
  a.log.push_back("build " + device.id);
  auto* s = new InputStream{device.id, config, std::move(on_data), std::move(on_error), false};
  fake::streams().push_back(s);
  a.open_streams += 1;
  return InputStreamPtr(s);
}

std::optional<std::string> start_input_stream(InputStream& stream) {
  auto& a = audio();
  std::lock_guard<std::mutex> g(a.mutex);
  const auto* d = find_device(stream.device_id);
  if (d && d->start_error) return *d->start_error;
  a.log.push_back("start " + stream.device_id);
  stream.started = true;
  return std::nullopt;
}

}  // namespace tessivane::platform
