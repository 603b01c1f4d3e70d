// Push-to-talk recording: the microphone list, one recording at a time held in
// `Mic`, its samples collected on the capture thread, and the release's mono
// 16-bit WAV file handed back as Base64 text. Nothing touches the disk.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command.hpp"
#include "core/state.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace tessivane::talk {

// The samples of one recording as 32-bit floats, interleaved as the device
// delivers them, under a lock of their own (the capture thread appends, stop
// copies).
using SampleBuffer = Record<std::vector<float>>;

// What `Mic` holds while the microphone runs.
struct Recording {
  platform::InputStreamPtr stream;  // dropping it stops capture
  std::string device_name;
  std::shared_ptr<SampleBuffer> buffer;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The sample callbacks' conversions, in 32-bit floats.
float sample_from_i16(std::int16_t x);
float sample_from_u16(std::uint16_t x);
// Appends one converted block under the buffer's lock; a broken buffer drops
// it.
void append_block(SampleBuffer& buffer, const float* samples, std::size_t count);

// Mixes interleaved samples down to one channel in place: consecutive chunks
// of `channels` samples (the last may be shorter) each become their mean.
// Returns the number of frames now at the front.
std::size_t mix_down_in_place(std::vector<float>& samples, std::uint16_t channels);
// The 16-bit value of a mono sample: clamped to -1..1, times 32767, truncated
// toward zero; NaN gives 0.
std::int16_t quantize(float s);
// Whether `frames` at `sample_rate` is shorter than 0.2 s (a tap).
bool is_tap(std::size_t frames, std::uint32_t sample_rate);
// The mono WAV file (44-byte header, 16-bit PCM) of the first `frames`
// samples, or the error text.
std::variant<std::vector<std::uint8_t>, std::string> wav_file(const std::vector<float>& mono, std::size_t frames,
                                                              std::uint32_t sample_rate);

shell::Answer cmd_list_microphones(const CommandContext&, const Args&);
shell::Answer cmd_start_recording(const CommandContext&, const Args&);
shell::Answer cmd_stop_recording(const CommandContext&, const Args&);
shell::Answer cmd_cancel_recording(const CommandContext&, const Args&);

}  // namespace tessivane::talk
