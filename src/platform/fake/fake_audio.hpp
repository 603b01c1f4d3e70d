// In-memory sound server for the unit tests: tests list the devices, say
// which one is the default and what fails, then feed samples into the stream
// the core opened as a capture thread would.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace tessivane::platform::fake {

struct FakeAudioDevice {
  std::string id;
  std::optional<std::string> name;          // nothing: the name cannot be read
  InputConfig config{1, 48000, SampleFormat::F32};
  std::optional<std::string> config_error;  // default_input_config fails with it
  std::optional<std::string> build_error;   // build_input_stream fails with it
  std::optional<std::string> start_error;   // start_input_stream fails with it
};

struct Audio {
  std::mutex mutex;
  std::vector<FakeAudioDevice> devices;
  std::optional<size_t> default_index;     // into devices; nothing: no default
  std::optional<std::string> list_error;   // input_devices fails with it
  // What happened to streams, in order: "build <id>", "start <id>", "drop <id>".
  std::vector<std::string> log;
  int open_streams = 0;  // built and not yet dropped
};

Audio& audio();
// No devices, no default, nothing failing, nothing open.
void reset_audio();

// The capture thread's side, on the newest stream still open: a block of
// samples in the stream's format, or an error report. False when no started
// stream is open (or the format is not the stream's).
bool feed_f32(const std::vector<float>& block);
bool feed_i16(const std::vector<std::int16_t>& block);
bool feed_u16(const std::vector<std::uint16_t>& block);
bool fail_stream(const std::string& error);

}  // namespace tessivane::platform::fake
