/*
 * Records push-to-talk audio from an input device and hands it back as Base64 text. Starting opens
 * a stream whose callbacks convert each block to floats and append it to a buffer they share with
 * the Recording in state().mic. Stopping takes the Recording out of that slot, ends the stream,
 * copies the buffer, mixes it to mono and packages it as WAV, while cancelling drops it. Start,
 * stop and cancel hold the slot's lock for their whole run, so they cannot overlap. The callbacks
 * take only the buffer's own lock.
 */
#include "talk/microphone.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <algorithm>

#include "core/base64.hpp"
#include "core/links.hpp"

namespace tessivane::talk {
namespace {

const char* const kNoMicrophone = "no microphone found \u2014 check Windows sound settings";
const char* const kUnreadable = "microphone state unreadable";

// The device name as a quoted, escaped literal for a one-line diagnostic.
std::string quoted_name(const std::string& s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that UTF-8 bytes of 0x80 and above do not turn negative and
  // pass for control characters; they are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool blank(const std::string& s) { return trim_unicode_space(s).empty(); }

// One block under the buffer's lock: a capacity check and one append of the
// converted samples. Growing the list is the only allocation; when even that
// fails the buffer is marked broken, so the release says so instead of
// packaging a recording with a hole in it.
template <class T, class Convert>
void append_converted(SampleBuffer& buffer, const T* samples, std::size_t count, Convert convert) {
  auto b = hold(buffer);
  // A capture callback has nobody to answer to, so a block that finds the buffer unusable is
  // dropped in silence; stop reports the failure later.
  if (!b) return;
  try {
    auto& v = *b;
    // Reserving the whole block first keeps push_back from allocating halfway through it. At least
    // doubling keeps reallocations rare: with 900 samples in a capacity of 1000, a block of 480
    // needs 1380 and reserves 2000.
    if (v.capacity() - v.size() < count) v.reserve(std::max(v.size() + count, v.capacity() * 2));
    for (std::size_t i = 0; i < count; ++i) v.push_back(convert(samples[i]));
  } catch (const std::bad_alloc&) {
    b.mark_broken();
  }
}

// Low byte first, as RIFF files store numbers: 0x1234 becomes 34 12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}
// Overwrites four bytes that must already exist; nothing is appended, so at + 3 has to lie inside
// the vector.
void patch32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}
// Copies exactly four characters without the terminator, so a tag must have at least four.
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

// Dividing by 32767 maps the largest value to exactly 1.0. The smallest, -32768, lands just below
// -1, which quantize clamps.
float sample_from_i16(std::int16_t x) { return static_cast<float>(x) / 32767.0f; }
// Unsigned samples are centred on the middle of their range: 0 becomes -1, 65535 becomes 1.
float sample_from_u16(std::uint16_t x) { return (static_cast<float>(x) / 65535.0f) * 2.0f - 1.0f; }

void append_block(SampleBuffer& buffer, const float* samples, std::size_t count) {
  append_converted(buffer, samples, count, [](float x) { return x; });
}

std::size_t mix_down_in_place(std::vector<float>& samples, std::uint16_t channels) {
  const std::size_t n = samples.size();
  // Zero channels also returns here, which keeps the divisions below away from a zero divisor.
  if (channels <= 1) return n;
  const std::size_t ch = channels;
  // Rounded up so that an incomplete last chunk still makes a frame: 5 samples on 2 channels give
  // (5 + 1) / 2 = 3 frames.
  const std::size_t frames = (n + ch - 1) / ch;
  // Frame i is written at i, which never lies past the chunk it is read from.
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t start = i * ch;
    // The last chunk is averaged over the samples it has. In the case of 5 samples on 2 channels
    // it starts at 4 and has length 1, so it keeps its own value instead of being halved.
    const std::size_t len = std::min(ch, n - start);
    float sum = 0.0f;
    for (std::size_t k = 0; k < len; ++k) sum += samples[start + k];
    samples[i] = sum / static_cast<float>(len);
  }
  // The vector keeps its old length; entries from this index on are leftovers that callers must
  // not read as mono samples.
  return frames;
}

std::int16_t quantize(float s) {
  // NaN has to be caught first: it compares false with both limits, and converting it to an
  // integer is undefined.
  if (std::isnan(s)) return 0;
  if (s < -1.0f) s = -1.0f;
  if (s > 1.0f) s = 1.0f;
  return static_cast<std::int16_t>(s * 32767.0f);  // truncates toward zero
}

bool is_tap(std::size_t frames, std::uint32_t sample_rate) {
  // At 48000 Hz the limit is about 9600 frames, so 4800 frames, a tenth of a second, count as a
  // tap.
  return 0.2f * static_cast<float>(sample_rate) > static_cast<float>(frames);
}

std::variant<std::vector<std::uint8_t>, std::string> wav_file(const std::vector<float>& mono, std::size_t frames,
                                                              std::uint32_t sample_rate) {
  // The two sizes of the header are 32-bit: a recording whose samples do not
  // fit cannot be finished as a WAV file (checked before the memory is taken).
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(frames) * 2;
  // The RIFF size is 36 more than the sample bytes, so the room for those 36 is taken off the
  // limit; otherwise the sum patched in below could wrap.
  if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36u)
    return std::string("the recording is too long for a WAV file (its size does not fit in 32 bits)");
  std::vector<std::uint8_t> out;
  try {
    // Reserving the final size makes this the one large allocation, and the appends below stay
    // within it.
    out.reserve(44 + data_bytes);
    put_tag(out, "RIFF");
    put32(out, 0);  // patched when finished
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    // The length of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 1);  // mono
    put32(out, sample_rate);
    // Bytes per second, at two bytes for each mono frame: 48000 Hz gives 96000.
    put32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sample_rate) * 2));
    put16(out, 2);
    put16(out, 16);
    put_tag(out, "data");
    put32(out, 0);  // patched when finished
    // The cast keeps the two's complement bits, so -1 is written as ff ff. Frames must not exceed
    // the size of mono.
    for (std::size_t i = 0; i < frames; ++i) put16(out, static_cast<std::uint16_t>(quantize(mono[i])));
  } catch (const std::bad_alloc&) {
    return std::string("could not package the recording: not enough memory");
  }
  // The RIFF size leaves out the first 8 bytes of the file: 96000 sample bytes make 44 + 96000 - 8
  // = 96036.
  patch32(out, 4, static_cast<std::uint32_t>(36 + data_bytes));
  patch32(out, 40, static_cast<std::uint32_t>(data_bytes));
  return out;
}

shell::Answer cmd_list_microphones(const CommandContext&, const Args&) {
  std::optional<std::string> default_name;
  if (auto def = platform::default_input_device(); def && def->name && !def->name->empty()) default_name = def->name;
  auto listed = platform::input_devices();
  if (auto* e = std::get_if<std::string>(&listed)) return shell::answer_error("could not read the microphone list: " + *e);
  shell::Json out = shell::Json::array();
  std::vector<std::string> seen;
  for (const auto& d : std::get<std::vector<platform::AudioDevice>>(listed)) {
    if (!d.name || blank(*d.name)) continue;
    // Of several devices with one name the first is listed, the same one start picks when it
    // searches by that name.
    if (std::find(seen.begin(), seen.end(), *d.name) != seen.end()) continue;
    seen.push_back(*d.name);
    shell::Json entry = shell::Json::object();
    entry["name"] = *d.name;
    entry["is_default"] = default_name.has_value() && *default_name == *d.name;
    out.push_back(std::move(entry));
  }
  // Also reached when devices exist but none has a usable name.
  if (out.empty()) return shell::answer_error(kNoMicrophone);
  return shell::answer_value(std::move(out));
}

shell::Answer cmd_start_recording(const CommandContext&, const Args& a) {
  auto mic = hold(state().mic);
  if (!mic) return shell::answer_error(kUnreadable);
  if (*mic) return shell::answer_null();  // the running recording carries on

  std::optional<platform::AudioDevice> device;
  const std::optional<std::string> wanted = a.opt_str(0);
  const std::string trimmed = wanted ? trim_unicode_space(*wanted) : std::string();
  if (!trimmed.empty()) {
    auto listed = platform::input_devices();
    if (auto* all = std::get_if<std::vector<platform::AudioDevice>>(&listed)) {
      for (const auto& d : *all)
        if (d.name && *d.name == trimmed) {
          device = d;
          break;
        }
    }
  }
  // A requested name that is no longer listed, or a list that cannot be read, ends up here too, so
  // an outdated choice records from the default device instead of failing.
  if (!device) device = platform::default_input_device();
  if (!device) return shell::answer_error(kNoMicrophone);

  auto configured = platform::default_input_config(*device);
  if (auto* e = std::get_if<std::string>(&configured)) return shell::answer_error("could not open the microphone: " + *e);
  const platform::InputConfig config = std::get<platform::InputConfig>(configured);

  // The callback holds its own reference to the buffer, so the samples' storage lasts as long as
  // either the callback or the Recording does.
  auto buffer = std::make_shared<SampleBuffer>();
  platform::DataCallback on_data;
  switch (config.format) {
    case platform::SampleFormat::F32:
      on_data = platform::SamplesF32([buffer](const float* s, std::size_t n) { append_block(*buffer, s, n); });
      break;
    case platform::SampleFormat::I16:
      on_data = platform::SamplesI16([buffer](const std::int16_t* s, std::size_t n) {
        append_converted(*buffer, s, n, sample_from_i16);
      });
      break;
    case platform::SampleFormat::U16:
      on_data = platform::SamplesU16([buffer](const std::uint16_t* s, std::size_t n) {
        append_converted(*buffer, s, n, sample_from_u16);
      });
      break;
    default:
      return shell::answer_error(std::string("unsupported microphone format: ") +
                                 platform::sample_format_name(config.format));
  }
  // A stream error is only logged; the recording stays in the slot until stop or cancel takes it
  // out.
  auto on_error = [](const std::string& error) {
    std::fprintf(stderr, "[tessivane] microphone error: %s\n", error.c_str());
  };
  auto built = platform::build_input_stream(*device, config, std::move(on_data), on_error);
  if (auto* e = std::get_if<std::string>(&built)) return shell::answer_error("could not start listening: " + *e);
  platform::InputStreamPtr stream = std::move(std::get<platform::InputStreamPtr>(built));
  if (auto e = platform::start_input_stream(*stream)) return shell::answer_error("could not start listening: " + *e);

  std::string name = platform::device_name(*device).value_or("unknown device");
  std::fprintf(stderr, "[speak] start_recording: %s at %uHz, %u channel(s)\n", name.c_str(),
               static_cast<unsigned>(config.sample_rate), static_cast<unsigned>(config.channels));
  // The slot is filled only once the stream runs, so each failure above leaves it empty and the
  // next start can try again.
  auto rec = std::make_shared<Recording>();
  rec->stream = std::move(stream);
  rec->device_name = std::move(name);
  rec->buffer = std::move(buffer);
  rec->sample_rate = config.sample_rate;
  rec->channels = config.channels;
  *mic = std::move(rec);
  return shell::answer_null();
}

shell::Answer cmd_stop_recording(const CommandContext&, const Args&) {
  // `Mic` stays held through the mix, the file and its encoding, so a start
  // arriving meanwhile waits and then opens a fresh recording.
  auto mic = hold(state().mic);
  if (!mic) return shell::answer_error(kUnreadable);
  // The slot is emptied before anything can fail, so an error further down does not block the next
  // start.
  std::shared_ptr<Recording> rec = std::move(*mic);
  *mic = nullptr;
  if (!rec) {
    std::fprintf(stderr, "[speak] stop_recording: nothing was recording\n");
    return shell::answer_null();
  }
  rec->stream.reset();  // capture has stopped before the samples are read

  std::vector<float> samples;
  {
    auto b = hold(*rec->buffer);
    if (!b) return shell::answer_error("recording buffer unreadable");
    try {
      samples = *b;
    } catch (const std::bad_alloc&) {
      return shell::answer_error("could not package the recording: not enough memory");
    }
  }
  std::fprintf(stderr, "[speak] stop_recording: %zu samples at %uHz, %u channel(s), device %s\n", samples.size(),
               static_cast<unsigned>(rec->sample_rate), static_cast<unsigned>(rec->channels),
               quoted_name(rec->device_name).c_str());
  // This check must come before the tap check: zero frames would pass for a tap, and a muted
  // microphone would be answered with null instead of an explanation.
  if (samples.empty())
    return shell::answer_error(
        "The microphone sent no audio. Windows may have it muted or blocked,              or another program may be "
        "holding it. Device: " +
        rec->device_name);

  const std::size_t frames = mix_down_in_place(samples, rec->channels);
  if (is_tap(frames, rec->sample_rate)) {
    std::fprintf(stderr, "[speak] stop_recording: only %.2fs held - treated as a tap\n",
                 static_cast<double>(static_cast<float>(frames) / static_cast<float>(rec->sample_rate)));
    return shell::answer_null();
  }
  auto wav = wav_file(samples, frames, rec->sample_rate);
  if (auto* e = std::get_if<std::string>(&wav)) return shell::answer_error(*e);
  const auto& bytes = std::get<std::vector<std::uint8_t>>(wav);
  samples = {};  // the copy is no longer needed while the text is built
  try {
    // Base64 takes 4 characters for each 3 bytes begun, so a 96044-byte file becomes 128060
    // characters, a second large allocation that can fail by itself.
    return shell::answer_value(base64_encode(bytes.data(), bytes.size()));
  } catch (const std::bad_alloc&) {
    return shell::answer_error("could not package the recording: not enough memory");
  }
}

shell::Answer cmd_cancel_recording(const CommandContext&, const Args&) {
  auto mic = hold(state().mic);
  if (!mic) return shell::answer_error(kUnreadable);
  std::shared_ptr<Recording> rec = std::move(*mic);
  *mic = nullptr;
  if (rec) {
    rec->stream.reset();  // the stream first, then the rest
    rec.reset();
  }
  // Cancelling with nothing running is answered the same way, so a repeated cancel does no harm.
  return shell::answer_null();
}

}  // namespace tessivane::talk
