// Push-to-talk recording over the fake sound server: the microphone list, one
// recording at a time, the samples the capture thread delivers, and the mono
// WAV file the release hands back.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/state.hpp"
#include "platform/fake/fake_audio.hpp"
#include "support.hpp"
#include "talk/microphone.hpp"

using namespace tessivane;
using shell::Json;
namespace fa = platform::fake;
using platform::SampleFormat;

namespace {

shell::Answer call(const std::string& name, Json args = Json::object()) {
  return testing_support::answer_of(name, std::move(args), "puck");
}

// A second decoder, written apart from the one in core, so that a mistake shared by the project's
// encoder and decoder cannot cancel itself out. It also insists on the plain alphabet and full
// padding.
std::vector<std::uint8_t> unbase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  EXPECT_EQ(text.size() % 4, 0u) << "padded to a multiple of four";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    EXPECT_GE(v, 0) << "standard alphabet only, no line breaks";
    // Each character adds six bits, and a byte is taken off the top as soon as eight are there.
    // "QUJD" gives the bytes of "ABC": after Q and U there are twelve bits, so one byte leaves and
    // four wait. Used bits are not cleared; they move up and the mask with 0xff cuts them off.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}
// WAV numbers are little-endian. Putting them together byte by byte gives the same result on any
// machine, and the cast keeps the top byte from being shifted into the sign of an int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
std::string tag_at(const std::vector<std::uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }
std::vector<std::int16_t> pcm_of(const std::vector<std::uint8_t>& wav) {
  std::vector<std::int16_t> out;
  // The samples start after the 44 header bytes, two bytes each. The condition i + 1 < size
  // ignores an odd last byte instead of reading past the end.
  for (size_t i = 44; i + 1 < wav.size(); i += 2) out.push_back(static_cast<std::int16_t>(u16_at(wav, i)));
  return out;
}

// The defaults describe the simplest device: mono, 48000 Hz, float samples. A name of nullopt
// stands for a device whose name cannot be read, which is different from an empty name.
fa::FakeAudioDevice device(std::string id, std::optional<std::string> name, std::uint16_t channels = 1,
                           std::uint32_t rate = 48000, SampleFormat format = SampleFormat::F32) {
  fa::FakeAudioDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.config = {channels, rate, format};
  return d;
}

class Microphone : public ::testing::Test {
 protected:
  void SetUp() override {
    fa::reset_audio();
    shell::fake::reset();
    create_state();
    auto& a = fa::audio();
    // The two devices differ in channels, rate and format, so a test can tell from the result
    // which of them was opened. The first is the default.
    a.devices = {device("usb", "USB Headset"), device("desk", "Desk Mic", 2, 44100, SampleFormat::I16)};
    a.default_index = 0;
  }
  void TearDown() override {
    // A test that stopped early may have left a recording open. Cancelling closes its stream while
    // the fake sound server still knows it, so this comes before the reset.
    call("cancel_recording");
    fa::reset_audio();
  }
  // A recording on the default device of `samples`, returned as the file.
  std::vector<std::uint8_t> record_f32(const std::vector<float>& samples) {
    // Start, feed and stop in one go. Less than 0.2 s is answered with null and gives an empty
    // vector here, so callers feed at least 9600 samples. The checks are EXPECTs because gtest's
    // ASSERTs cannot be used in a function that returns a value.
    EXPECT_TRUE(call("start_recording").ok);
    EXPECT_TRUE(fa::feed_f32(samples));
    auto a = call("stop_recording");
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.value.is_string());
    return a.value.is_string() ? unbase64(a.value.get<std::string>()) : std::vector<std::uint8_t>{};
  }
};

TEST_F(Microphone, WavHeaderFieldByField) {
  // 9600 samples at 48000 Hz are exactly 0.2 s, the shortest recording that is not taken for a
  // tap.
  std::vector<float> samples(9600, 0.25f);
  auto wav = record_f32(samples);
  ASSERT_EQ(wav.size(), 44u + 2u * 9600u);
  EXPECT_EQ(tag_at(wav, 0), "RIFF");
  // The RIFF size leaves out its own tag and itself, eight bytes in all: the file has 44 + 19200 =
  // 19244 bytes and the field says 19236.
  EXPECT_EQ(u32_at(wav, 4), 36u + 19200u);
  EXPECT_EQ(tag_at(wav, 8), "WAVE");
  EXPECT_EQ(tag_at(wav, 12), "fmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1u);  // PCM
  EXPECT_EQ(u16_at(wav, 22), 1u);  // mono
  EXPECT_EQ(u32_at(wav, 24), 48000u);
  // Bytes per second are rate times channels times two bytes a sample: 48000 * 1 * 2. The next
  // field is the size of one frame, two bytes, and players rely on the two agreeing with the rate.
  EXPECT_EQ(u32_at(wav, 28), 96000u);
  EXPECT_EQ(u16_at(wav, 32), 2u);
  EXPECT_EQ(u16_at(wav, 34), 16u);
  EXPECT_EQ(tag_at(wav, 36), "data");
  EXPECT_EQ(u32_at(wav, 40), 19200u);
  EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);
  for (auto v : pcm_of(wav)) ASSERT_EQ(v, 8191);  // 0.25 * 32767 truncated
}

TEST_F(Microphone, SampleValuesAreClampedScaledAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { float in; std::int16_t out; };
  // Values are clamped to -1..1, multiplied by 32767 and cut towards zero. So 0.5 gives 16383.5
  // and is written as 16383, 0.00003 gives 0.98 and becomes 0, and 0.00004 gives 1.31 and becomes
  // 1. The scale is the same on both sides, so full negative is -32767. NaN needs its own answer,
  // because turning it into an integer is undefined in C++.
  const Case cases[] = {{0.0f, 0},       {1.0f, 32767},   {-1.0f, -32767}, {1.5f, 32767},   {-1.5f, -32767},
                        {0.5f, 16383},   {-0.5f, -16383}, {nan, 0},        {inf, 32767},    {-inf, -32767},
                        {-0.00001f, 0},  {0.00003f, 0},   {0.00004f, 1},   {-32768.0f / 32767.0f, -32767}};
  for (const auto& c : cases) EXPECT_EQ(talk::quantize(c.in), c.out) << c.in;
  // The same values through a whole recording, padded past the tap length.
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.in);
  samples.resize(9600, 0.0f);
  auto pcm = pcm_of(record_f32(samples));
  ASSERT_EQ(pcm.size(), 9600u);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(pcm[i], cases[i].out) << i;
}

TEST_F(Microphone, DeviceFormatsAreConvertedToFloats) {
  // The divisor is 32767 for both signs, so the lowest value lands slightly below -1. The
  // conversion lets that stand and leaves the clamping to quantize().
  EXPECT_EQ(talk::sample_from_i16(-32768), -32768.0f / 32767.0f);
  EXPECT_LT(talk::sample_from_i16(-32768), -1.0f);
  EXPECT_EQ(talk::sample_from_i16(32767), 1.0f);
  EXPECT_EQ(talk::sample_from_i16(0), 0.0f);
  EXPECT_EQ(talk::sample_from_u16(0), -1.0f);
  EXPECT_EQ(talk::sample_from_u16(65535), 1.0f);
  // The unsigned range has an even number of steps, so no value sits exactly in the middle. 32768
  // gives about 0.000015, which times 32767 is just under a half and is cut to 0 in the file.
  EXPECT_EQ(talk::sample_from_u16(32768), (32768.0f / 65535.0f) * 2.0f - 1.0f);

  // A 16-bit signed device, mono: -32768 is written as -32767 after clamping.
  auto& a = fa::audio();
  // At 8000 Hz the blocks of 1600 samples are 0.2 s long, just enough not to count as a tap.
  a.devices.push_back(device("i16", "Signed", 1, 8000, SampleFormat::I16));
  a.devices.push_back(device("u16", "Unsigned", 1, 8000, SampleFormat::U16));
  struct Case { const char* name; std::vector<std::int16_t> want; };
  for (const char* name : {"Signed", "Unsigned"}) {
    ASSERT_TRUE(call("start_recording", {{"deviceName", name}}).ok);
    if (std::string(name) == "Signed") {
      std::vector<std::int16_t> block(1600, 0);
      block[0] = -32768, block[1] = 32767, block[2] = 16384;
      // The refused sample must leave no trace: the recording is checked below to have 1600
      // samples and not 1601.
      EXPECT_FALSE(fa::feed_f32({0.5f})) << "the stream takes only its own format";
      ASSERT_TRUE(fa::feed_i16(block));
    } else {
      std::vector<std::uint16_t> block(1600, 32768);
      block[0] = 0, block[1] = 65535;
      ASSERT_TRUE(fa::feed_u16(block));
    }
    auto stop = call("stop_recording");
    ASSERT_TRUE(stop.ok) << stop.error;
    auto pcm = pcm_of(unbase64(stop.value.get<std::string>()));
    ASSERT_EQ(pcm.size(), 1600u);
    if (std::string(name) == "Signed") {
      EXPECT_EQ(pcm[0], -32767);
      EXPECT_EQ(pcm[1], 32767);
      EXPECT_EQ(pcm[2], 16384);  // 16384/32767*32767 in floats
      EXPECT_EQ(pcm[3], 0);
    } else {
      EXPECT_EQ(pcm[0], -32767);
      EXPECT_EQ(pcm[1], 32767);
      EXPECT_EQ(pcm[2], 0);
    }
  }
}

TEST_F(Microphone, MixDownTable) {
  struct Case { std::uint16_t channels; std::vector<float> in; std::vector<float> out; };
  // Each frame becomes the mean of its samples. A last frame that is cut short is divided by the
  // samples it really has, so 0.8 alone stays 0.8 and is not halved. A channel count of 0 is
  // treated as mono, which avoids a division by zero.
  const Case cases[] = {
      {1, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}},
      {0, {0.1f, 0.2f}, {0.1f, 0.2f}},
      {2, {0.2f, 0.4f, -1.0f, 1.0f, 0.8f}, {0.3f, 0.0f, 0.8f}},  // five samples: three frames, the last alone
      {2, {1.0f, 1.0f}, {1.0f}},
      {3, {0.3f, 0.3f, 0.3f, 0.6f, 0.0f, 0.0f, 0.5f}, {(0.3f + 0.3f + 0.3f) / 3.0f, 0.2f, 0.5f}},
      {2, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> s = c.in;
    // The means are written over the start of the same vector, so what follows may be left over
    // from the input. The returned count, and not the vector's size, says how many values are
    // valid.
    size_t frames = talk::mix_down_in_place(s, c.channels);
    ASSERT_EQ(frames, c.out.size()) << c.channels << " channels, " << c.in.size() << " samples";
    for (size_t i = 0; i < frames; ++i) EXPECT_FLOAT_EQ(s[i], c.out[i]) << i;
  }
}

TEST_F(Microphone, StereoDeviceIsMixedAtItsOwnRate) {
  ASSERT_TRUE(call("start_recording", {{"deviceName", "Desk Mic"}}).ok);
  // 44100 Hz stereo: 8820 frames is exactly 0.2 s; one more sample makes a
  // short last frame that still counts.
  std::vector<std::int16_t> block(2 * 8820 + 1);
  // Even positions are left and odd ones right, with opposite values, so each full frame averages
  // to 0. Mixing the wrong neighbours or keeping one side alone would show at once.
  for (size_t i = 0; i < block.size(); ++i) block[i] = i % 2 ? 16384 : -16384;
  // This sample has no partner. It must come through at full strength as 32767; dividing it by two
  // would give 16383.
  block.back() = 32767;
  ASSERT_TRUE(fa::feed_i16(block));
  auto stop = call("stop_recording");
  ASSERT_TRUE(stop.ok) << stop.error;
  auto wav = unbase64(stop.value.get<std::string>());
  EXPECT_EQ(u32_at(wav, 24), 44100u) << "nothing is resampled";
  EXPECT_EQ(u16_at(wav, 22), 1u);
  auto pcm = pcm_of(wav);
  ASSERT_EQ(pcm.size(), 8821u);
  EXPECT_EQ(pcm[0], 0);
  EXPECT_EQ(pcm.back(), 32767);
}

TEST_F(Microphone, TapTest) {
  struct Case { std::uint32_t rate; std::uint16_t channels; size_t samples; bool tap; };
  // The limit is 0.2 s counted in frames: 9600 at 48000 Hz, 8820 at 44100 Hz, 1600 at 8000 Hz. In
  // stereo, 19198 samples are 9599 frames and a tap, while 19199 are 9599 frames and a short one,
  // 9600 together, and are kept.
  const Case cases[] = {{48000, 1, 9599, true},  {48000, 1, 9600, false}, {48000, 2, 19198, true},
                        {48000, 2, 19199, false}, {44100, 1, 8819, true},  {44100, 1, 8820, false},
                        {16000, 1, 1, true},      {8000, 1, 1600, false}};
  for (const auto& c : cases) {
    fa::audio().devices = {device("d", "D", c.channels, c.rate)};
    fa::audio().default_index = 0;
    ASSERT_TRUE(call("start_recording").ok);
    ASSERT_TRUE(fa::feed_f32(std::vector<float>(c.samples, 0.1f)));
    ::testing::internal::CaptureStderr();
    auto stop = call("stop_recording");
    // The capture surrounds the stop alone, because start_recording writes a line of its own. The
    // message must appear exactly when the answer is null.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stop.ok) << stop.error;
    EXPECT_EQ(stop.value.is_null(), c.tap) << c.rate << " Hz, " << c.samples << " samples";
    EXPECT_EQ(err.find("s held - treated as a tap") != std::string::npos, c.tap) << err;
  }
  fa::audio().devices = {device("d", "D", 1, 48000)};
  ASSERT_TRUE(call("start_recording").ok);
  // 7200 / 48000 is the 0.15 s in the message.
  ASSERT_TRUE(fa::feed_f32(std::vector<float>(7200, 0.0f)));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(call("stop_recording").value.is_null());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[speak] stop_recording: only 0.15s held - treated as a tap\n"),
            std::string::npos);
}

TEST_F(Microphone, StartTwiceKeepsTheFirstRecording) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(call("start_recording").ok);
  ASSERT_TRUE(fa::feed_f32(std::vector<float>(5000, 0.5f)));
  // Asks for another device on purpose. The answer is an ordinary ok, and the log shows that the
  // second device was neither built nor started.
  auto again = call("start_recording", {{"deviceName", "Desk Mic"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.value.is_null());
  EXPECT_EQ(fa::audio().log, (std::vector<std::string>{"build usb", "start usb"}));
  // Stderr was captured across both starts, so this exact match also shows that the second one
  // wrote nothing.
  EXPECT_EQ(err, "[speak] start_recording: USB Headset at 48000Hz, 1 channel(s)\n");
  // Each half of 5000 samples would be a tap by itself; together they are 10000 and pass. The two
  // signs show that the later half was added after the earlier one and did not replace it.
  ASSERT_TRUE(fa::feed_f32(std::vector<float>(5000, -0.5f)));
  ::testing::internal::CaptureStderr();
  auto stop = call("stop_recording");
  err = ::testing::internal::GetCapturedStderr();
  auto pcm = pcm_of(unbase64(stop.value.get<std::string>()));
  ASSERT_EQ(pcm.size(), 10000u);
  EXPECT_EQ(pcm.front(), 16383);
  EXPECT_EQ(pcm.back(), -16383);
  EXPECT_EQ(err, "[speak] stop_recording: 10000 samples at 48000Hz, 1 channel(s), device \"USB Headset\"\n");
  EXPECT_EQ(fa::audio().open_streams, 0);
}

TEST_F(Microphone, StopAndCancelWithNothingRecording) {
  ::testing::internal::CaptureStderr();
  // A stop without a recording is normal, for instance after a start that failed, so it answers
  // null and leaves a line in the log. A cancel in the same state says nothing at all.
  auto stop = call("stop_recording");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[speak] stop_recording: nothing was recording\n");
  ASSERT_TRUE(stop.ok);
  EXPECT_TRUE(stop.value.is_null());
  ::testing::internal::CaptureStderr();
  auto cancel = call("cancel_recording");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(cancel.ok);
  EXPECT_TRUE(cancel.value.is_null());
}

TEST_F(Microphone, CancelDropsTheStreamAndTheSamples) {
  ASSERT_TRUE(call("start_recording").ok);
  // 20000 samples are well over the tap length. If the cancel kept them anywhere, the stop further
  // down would return a file instead of null.
  ASSERT_TRUE(fa::feed_f32(std::vector<float>(20000, 0.5f)));
  ::testing::internal::CaptureStderr();
  auto cancel = call("cancel_recording");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(cancel.ok);
  EXPECT_EQ(fa::audio().log.back(), "drop usb");
  EXPECT_EQ(fa::audio().open_streams, 0);
  EXPECT_FALSE(fa::feed_f32({0.1f})) << "no stream left to feed";
  // A null pointer here is what "not recording" means. start_recording looks at it to decide
  // whether one is already running.
  EXPECT_EQ(state().mic.value, nullptr);
  EXPECT_TRUE(call("stop_recording").value.is_null());
  // A fresh start records from nothing.
  ASSERT_TRUE(call("start_recording").ok);
  ASSERT_TRUE(fa::feed_f32(std::vector<float>(9600, -0.25f)));
  auto pcm = pcm_of(unbase64(call("stop_recording").value.get<std::string>()));
  // Exactly the 9600 new samples, none of the 20000 dropped ones. The value is -0.25 * 32767 =
  // -8191.75, cut towards zero.
  ASSERT_EQ(pcm.size(), 9600u);
  EXPECT_EQ(pcm.front(), -8191);
}

TEST_F(Microphone, DeviceChoice) {
  auto& a = fa::audio();
  a.devices.insert(a.devices.begin(), device("ghost", std::nullopt));  // a name that cannot be read never matches
  a.default_index = 1;                                                // still "usb"
  struct Case { Json name; const char* opened; };
  // Trimming takes Unicode spaces as well, such as the ideographic space U+3000 and the no-break
  // space U+00A0. Names that match nothing, that are blank or that are null lead to the default
  // device, so a headset that has been unplugged does not stop the user from talking.
  const Case cases[] = {
      {"  Desk Mic\t", "desk"},  // trimmed, then exact
      {"\u3000Desk Mic\u00a0", "desk"},
      {"desk mic", "usb"},       // byte for byte: no match opens the default without an error
      {"Nobody's mic", "usb"},
      {"", "usb"},
      {"   ", "usb"},
      {nullptr, "usb"},
  };
  for (const auto& c : cases) {
    // Clearing the log makes its first entry the device opened for this row.
    a.log.clear();
    Json args = Json::object();
    args["deviceName"] = c.name;
    auto r = call("start_recording", args);
    ASSERT_TRUE(r.ok) << c.name.dump() << ": " << r.error;
    EXPECT_EQ(a.log.front(), std::string("build ") + c.opened) << c.name.dump();
    // Without this the next start would find a recording running and do nothing, and the log would
    // have no first entry to read.
    call("cancel_recording");
  }
  // No key at all is the default too.
  a.log.clear();
  ASSERT_TRUE(call("start_recording", Json::object()).ok);
  EXPECT_EQ(a.log.front(), "build usb");
  call("cancel_recording");
  // The list cannot be read: the default device.
  a.list_error = "list broke";
  a.log.clear();
  // A broken list costs the choice and not the recording. list_microphones, whose whole answer is
  // the list, reports the same failure as an error.
  ASSERT_TRUE(call("start_recording", {{"deviceName", "Desk Mic"}}).ok);
  EXPECT_EQ(a.log.front(), "build usb");
  call("cancel_recording");
  // A name the dispatcher refuses runs nothing.
  a.log.clear();
  auto bad = call("start_recording", {{"deviceName", 5}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.rfind("invalid args", 0), 0u) << bad.error;
  EXPECT_TRUE(a.log.empty());
}

TEST_F(Microphone, StartFailuresLeaveNothingOpen) {
  auto& a = fa::audio();
  struct Case { std::function<void()> arrange; std::string error; };
  // The rows follow the steps of a start: find a device, read its settings, build the stream,
  // start it. Failing to build and failing to start share one wording and differ in the device's
  // own reason.
  std::vector<Case> cases = {
      {[&] { a.default_index.reset(); }, "no microphone found \u2014 check Windows sound settings"},
      {[&] { a.devices[0].config_error = "busy"; }, "could not open the microphone: busy"},
      {[&] { a.devices[0].build_error = "refused"; }, "could not start listening: refused"},
      {[&] { a.devices[0].start_error = "exclusive"; }, "could not start listening: exclusive"},
  };
  // The formats without a conversion to float. F32, I16 and U16 are the ones that the other tests
  // record with.
  const std::pair<SampleFormat, const char*> unsupported[] = {
      {SampleFormat::I8, "I8"},   {SampleFormat::I32, "I32"}, {SampleFormat::I64, "I64"}, {SampleFormat::U8, "U8"},
      {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"}, {SampleFormat::F64, "F64"}};
  // The format is copied into the lambda because it is used after this loop has ended. The name
  // needs no copy, since its text is joined into the error at once.
  for (const auto& [f, name] : unsupported)
    cases.push_back({[&, f = f] { a.devices[0].config.format = f; }, std::string("unsupported microphone format: ") + name});
  for (const auto& c : cases) {
    // A new device removes the fault of the row before. No cancel is needed between rows, because
    // a failed start must leave no recording behind; if it did, the next start would answer ok and
    // fail the check.
    a.devices = {device("usb", "USB Headset")};
    a.default_index = 0;
    c.arrange();
    auto r = call("start_recording");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(state().mic.value, nullptr) << c.error;
    EXPECT_EQ(a.open_streams, 0) << c.error;
  }
}

TEST_F(Microphone, UnreadableNameAtStartIsUnknownDevice) {
  fa::audio().devices[0].name.reset();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(call("start_recording").ok);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[speak] start_recording: unknown device at 48000Hz, 1 channel(s)\n");
  auto stop = call("stop_recording");
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(stop.error,
            "The microphone sent no audio. Windows may have it muted or blocked,              or another program may "
            "be holding it. Device: unknown device");
}

TEST_F(Microphone, NoAudioAndSilence) {
  // Quotes and a backslash show the difference between the two texts: the log puts the name in
  // quotes and escapes it, the message for the user carries it as it is.
  fa::audio().devices[0].name = "Q \"quoted\" \\ mic";
  ASSERT_TRUE(call("start_recording").ok);
  ::testing::internal::CaptureStderr();
  auto stop = call("stop_recording");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[speak] stop_recording: 0 samples at 48000Hz, 1 channel(s), device \"Q \\\"quoted\\\" \\\\ mic\"\n");
  // No samples is an error and not a tap, although it is shorter than 0.2 s too. The check for an
  // empty recording therefore has to come before the check of the length.
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(stop.error,
            "The microphone sent no audio. Windows may have it muted or blocked,              or another program may "
            "be holding it. Device: Q \"quoted\" \\ mic");
  EXPECT_EQ(state().mic.value, nullptr);
  // Pure silence has samples: it is packaged.
  auto pcm = pcm_of(record_f32(std::vector<float>(9600, 0.0f)));
  EXPECT_EQ(pcm, std::vector<std::int16_t>(9600, 0));
}

TEST_F(Microphone, ADeviceFailingMidWayIsOnlyLogged) {
  ASSERT_TRUE(call("start_recording").ok);
  ASSERT_TRUE(fa::feed_f32(std::vector<float>(6000, 0.5f)));
  ::testing::internal::CaptureStderr();
  // The failure is reported by the stream while no command is running, so there is no one to
  // answer. It goes to the log, and the user keeps what was recorded so far.
  ASSERT_TRUE(fa::fail_stream("the device was unplugged"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tessivane] microphone error: the device was unplugged\n");
  EXPECT_NE(state().mic.value, nullptr) << "the recording stays";
  ASSERT_TRUE(fa::feed_f32(std::vector<float>(6000, -0.5f))) << "late samples are still collected";
  auto pcm = pcm_of(unbase64(call("stop_recording").value.get<std::string>()));
  // 6000 samples from before the failure and 6000 from after it, 0.25 s in all.
  EXPECT_EQ(pcm.size(), 12000u);
  // Failing before any sample: the release says the device sent nothing.
  ASSERT_TRUE(call("start_recording").ok);
  ::testing::internal::CaptureStderr();
  fa::fail_stream("gone");
  ::testing::internal::GetCapturedStderr();
  auto stop = call("stop_recording");
  EXPECT_FALSE(stop.ok);
  EXPECT_NE(stop.error.find("Device: USB Headset"), std::string::npos);
}

TEST_F(Microphone, BrokenGuards) {
  state().mic.broken = true;
  for (const char* cmd : {"start_recording", "stop_recording", "cancel_recording"}) {
    auto r = call(cmd);
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.error, "microphone state unreadable");
  }
  EXPECT_EQ(fa::audio().open_streams, 0);
  // Cleared before going on, since the rest of the test and the cancel in TearDown need a readable
  // guard.
  state().mic.broken = false;
  // A broken sample buffer: the release reports it, drops the recording, and
  // the capture side drops its blocks.
  ASSERT_TRUE(call("start_recording").ok);
  ASSERT_TRUE(fa::feed_f32(std::vector<float>(10000, 0.5f)));
  state().mic.value->buffer->broken = true;
  // The stream still takes the block and reports success, but the broken buffer does not grow: the
  // next check finds the first 10000 samples and no more.
  ASSERT_TRUE(fa::feed_f32(std::vector<float>(10000, 0.5f)));
  EXPECT_EQ(state().mic.value->buffer->value.size(), 10000u);
  auto stop = call("stop_recording");
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(stop.error, "recording buffer unreadable");
  // The recording is dropped even though the stop failed. Kept, it would block each later start as
  // one already running.
  EXPECT_EQ(state().mic.value, nullptr);
  EXPECT_EQ(fa::audio().open_streams, 0);
}

TEST_F(Microphone, ListMicrophones) {
  auto& a = fa::audio();
  auto entry = [](const char* n, bool d) { return Json{{"name", n}, {"is_default", d}}; };
  // The list covers a padded name, a repeated one, one of nothing but white space, an empty one
  // and an unreadable one. Blank and unreadable names are left out and the repeated one appears
  // once. The padded name is returned with its spaces.
  a.devices = {device("a", " Headset "), device("b", "Desk Mic"), device("c", "Desk Mic"), device("d", " \t\u2003"),
               device("e", ""), device("f", std::nullopt), device("g", "Webcam")};
  a.default_index = 1;
  auto r = call("list_microphones");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::array({entry(" Headset ", false), entry("Desk Mic", true), entry("Webcam", false)}));
  EXPECT_EQ(r.value[0].begin().key(), "name");
  // The second "Desk Mic" as the default: the name is what counts.
  a.default_index = 2;
  EXPECT_EQ(call("list_microphones").value[1], entry("Desk Mic", true));
  // A default whose name is empty or unreadable marks nothing.
  for (size_t d : {4u, 5u}) {
    a.default_index = d;
    for (const auto& e : call("list_microphones").value) EXPECT_FALSE(e["is_default"].get<bool>());
  }
  a.default_index.reset();
  for (const auto& e : call("list_microphones").value) EXPECT_FALSE(e["is_default"].get<bool>());
  // Nothing usable, nothing at all, and a list that cannot be read.
  a.devices = {device("d", "  "), device("f", std::nullopt)};
  EXPECT_EQ(call("list_microphones").error, "no microphone found \u2014 check Windows sound settings");
  a.devices.clear();
  EXPECT_EQ(call("list_microphones").error, "no microphone found \u2014 check Windows sound settings");
  a.list_error = "the sound server is not running";
  EXPECT_EQ(call("list_microphones").error, "could not read the microphone list: the sound server is not running");
}

TEST_F(Microphone, WavWriterLimits) {
  // A recording too long for the 32-bit sizes is refused instead of wrapping.
  std::vector<float> none;
  // This is the first count that does not fit: 2147483630 frames are 4294967260 bytes, and with
  // the 36 of the header that makes 4294967296, one more than 32 bits can hold. The vector is
  // empty, so the refusal must come from the count before a sample is read.
  auto r = talk::wav_file(none, (std::numeric_limits<std::uint32_t>::max() - 36u) / 2u + 1u, 48000);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(std::get<std::string>(r).find("too long"), std::string::npos);
  // Zero frames still make a well-formed header.
  auto empty = std::get<std::vector<std::uint8_t>>(talk::wav_file(none, 0, 16000));
  // The header alone, with a data size of 0 and a RIFF size of 44 - 8 = 36.
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(u32_at(empty, 40), 0u);
}

TEST_F(Microphone, CaptureThreadFeedingWhileTheReleaseRuns) {
  ASSERT_TRUE(call("start_recording").ok);
  std::atomic<bool> stop{false};
  std::atomic<size_t> delivered{0};
  std::thread capture([&] {
    // 480 samples are 10 ms at 48000 Hz. The main thread waits until 48000 have arrived, so the
    // stop comes in the middle of a stream of blocks and well past the tap length.
    std::vector<float> block(480, 0.1f);
    while (!stop.load()) {
      // A block is counted only after the stream has taken it. Once the stop has dropped the
      // stream, the feed returns false and the loop ends by itself; the flag ends it should the
      // stop fail.
      if (fa::feed_f32(block)) delivered += block.size();
      else break;
    }
  });
  while (delivered.load() < 48000) std::this_thread::yield();
  auto r = call("stop_recording");
  // The thread is stopped and joined before the first ASSERT. An ASSERT leaves the test at once,
  // and destroying a thread that has not been joined ends the whole program.
  stop = true;
  capture.join();
  ASSERT_TRUE(r.ok) << r.error;
  auto pcm = pcm_of(unbase64(r.value.get<std::string>()));
  // The counter is final once the thread has been joined. The two numbers agree only if the stream
  // is closed before the samples are taken; the other way round, a block could be accepted in
  // between and be missing from the file.
  EXPECT_EQ(pcm.size(), delivered.load()) << "every block before the drop, none after";
}

}  // namespace
