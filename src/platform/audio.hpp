// Audio input: the microphones the desktop's sound server offers and a
// capture stream on one of them. Part of the platform interface (platform.hpp
// includes it); the x11 backend speaks to the PulseAudio protocol (PipeWire's
// pulse server answers it too), the fake one is fed by the unit tests.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessivane::platform {

// One input device. `id` is the sound server's own key for it; `name` is the
// name people see, as read when the device was listed (nothing when it could
// not be read).
struct AudioDevice {
  std::string id;
  std::optional<std::string> name;
};

// The sample formats a device can report. The capture side takes only F32,
// I16 and U16; the others are named so a refusal can say which it was.
enum class SampleFormat { F32, I16, U16, I8, I32, I64, U8, U32, U64, F64 };
// "F32", "I16", "U16", "I8", ...
const char* sample_format_name(SampleFormat f);

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
};

// The system's default input device, nothing when there is none.
std::optional<AudioDevice> default_input_device();
// Every input device in the system's order, or the error text.
std::variant<std::vector<AudioDevice>, std::string> input_devices();
// The device's name read again now; nothing when it cannot be read.
std::optional<std::string> device_name(const AudioDevice& device);
// The device's own configuration (its channel count, rate and format), or the
// error text.
std::variant<InputConfig, std::string> default_input_config(const AudioDevice& device);

// Called on the capture thread with each block of interleaved samples, in the
// format the stream was built for.
using SamplesF32 = std::function<void(const float* samples, std::size_t count)>;
using SamplesI16 = std::function<void(const std::int16_t* samples, std::size_t count)>;
using SamplesU16 = std::function<void(const std::uint16_t* samples, std::size_t count)>;
using DataCallback = std::variant<SamplesF32, SamplesI16, SamplesU16>;
// Called on the capture thread for each error on a running stream.
using StreamErrorCallback = std::function<void(const std::string& error)>;

// An open capture stream. Dropping it (the pointer's end) stops capture and
// ends the capture thread: once it is gone no callback runs any more.
struct InputStream;
struct InputStreamDrop {
  void operator()(InputStream* s) const;
};
using InputStreamPtr = std::unique_ptr<InputStream, InputStreamDrop>;

// Builds a stream on the device with the configuration's channels and rate
// and the sound server's default buffering; `on_data` must hold the callback
// of the configuration's format. Capture begins only with start_input_stream.
std::variant<InputStreamPtr, std::string> build_input_stream(const AudioDevice& device, const InputConfig& config,
                                                             DataCallback on_data, StreamErrorCallback on_error);
// Starts capture; the error text, or nothing.
std::optional<std::string> start_input_stream(InputStream& stream);

}  // namespace tessivane::platform
