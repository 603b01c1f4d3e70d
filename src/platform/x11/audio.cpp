// Audio input through the PulseAudio protocol (PipeWire's pulse server speaks
// it too). Every question opens its own short connection; a capture stream
// keeps a threaded main loop of its own, whose thread is the capture thread
// and ends when the stream is dropped. Monitors of outputs are not listed:
// they are loopbacks of what the machine plays, not microphones.
//
// libpulse is opened when the microphone is first asked about, not linked:
// it and the codecs it brings were about 20 ms of loading in every start,
// before the first window, and 1 MB of the program's memory,
// for a device many evenings never touch. Its headers still give the types.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "platform/x11/shared_library.hpp"

namespace tessivane::platform {
namespace {

// No answer from the sound server within this time counts as a failure, so
// a stalled server cannot hold the event loop for good.
constexpr int kAnswerSecs = 5;

#define TV_PULSE_FUNCTIONS(X)                                                                               \
  X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno) X(pa_context_get_server_info)          \
  X(pa_context_get_source_info_by_name) X(pa_context_get_source_info_list) X(pa_context_get_state)          \
  X(pa_context_new) X(pa_context_set_state_callback) X(pa_context_unref) X(pa_gettimeofday)                 \
  X(pa_operation_cancel) X(pa_operation_unref) X(pa_sample_spec_valid) X(pa_stream_connect_record)          \
  X(pa_stream_disconnect) X(pa_stream_drop) X(pa_stream_get_sample_spec) X(pa_stream_get_state)             \
  X(pa_stream_new) X(pa_stream_peek) X(pa_stream_readable_size) X(pa_stream_set_read_callback)              \
  X(pa_stream_set_state_callback) X(pa_stream_unref) X(pa_strerror) X(pa_threaded_mainloop_free)            \
  X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_new)                  \
  X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop)                 \
  X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_wait) X(pa_timeval_add) X(pa_usec_to_bytes)

struct PulseLibrary {
  TV_PULSE_FUNCTIONS(TV_LIBRARY_MEMBER)
};

// Set once, by the first successful load_pulse; every caller below has had
// load_pulse succeed before it reaches a call through it.
const PulseLibrary* pulse = nullptr;

// Opens libpulse once; the error text when it cannot be used.
std::optional<std::string> load_pulse() {
  static const std::optional<std::string> error = []() -> std::optional<std::string> {
    static PulseLibrary table;
#define TV_PULSE_SYMBOL(name) TV_LIBRARY_SYMBOL(table, name)
    auto e = x11::bind_library("libpulse.so.0", "sound library", {TV_PULSE_FUNCTIONS(TV_PULSE_SYMBOL)});
#undef TV_PULSE_SYMBOL
    if (!e) pulse = &table;
    return e;
  }();
  return error;
}

struct Loop {
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;
  bool timed_out = false;
};

std::string context_error(pa_context* ctx) {
  return ctx ? pulse->pa_strerror(pulse->pa_context_errno(ctx)) : "the sound server is not reachable";
}

void on_context_state(pa_context*, void* u) { pulse->pa_threaded_mainloop_signal(static_cast<Loop*>(u)->ml, 0); }

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
  auto* l = static_cast<Loop*>(u);
  l->timed_out = true;
  pulse->pa_threaded_mainloop_signal(l->ml, 0);
}

// Waits (the loop locked) until done() or the answer time has passed.
template <class Done>
bool wait_for(Loop& l, Done done) {
  pa_mainloop_api* api = pulse->pa_threaded_mainloop_get_api(l.ml);
  struct timeval tv;
  pulse->pa_gettimeofday(&tv);
  pulse->pa_timeval_add(&tv, static_cast<pa_usec_t>(kAnswerSecs) * PA_USEC_PER_SEC);
  l.timed_out = false;
  pa_time_event* timer = api->time_new(api, &tv, on_timer, &l);
  while (!done() && !l.timed_out) pulse->pa_threaded_mainloop_wait(l.ml);
  api->time_free(timer);
  return done();
}

// Connects; the loop runs and stays locked on success. The error text else
// (the loop then freed).
std::optional<std::string> open_loop(Loop& l) {
  if (auto e = load_pulse()) return e;
  l.ml = pulse->pa_threaded_mainloop_new();
  if (!l.ml) return std::string("could not start the sound server's connection");
  l.ctx = pulse->pa_context_new(pulse->pa_threaded_mainloop_get_api(l.ml), "Tessivane");
  if (!l.ctx) {
    pulse->pa_threaded_mainloop_free(l.ml);
    l.ml = nullptr;
    return std::string("could not start the sound server's connection");
  }
  pulse->pa_context_set_state_callback(l.ctx, on_context_state, &l);
  std::optional<std::string> error;
  if (pulse->pa_context_connect(l.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = "no sound server: " + context_error(l.ctx);
  } else if (pulse->pa_threaded_mainloop_start(l.ml) < 0) {
    error = std::string("could not start the sound server's connection");
  } else {
    pulse->pa_threaded_mainloop_lock(l.ml);
    bool ready = wait_for(l, [&] {
      auto s = pulse->pa_context_get_state(l.ctx);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (ready && pulse->pa_context_get_state(l.ctx) == PA_CONTEXT_READY) return std::nullopt;
    error = "no sound server: " + (l.timed_out ? std::string("it did not answer") : context_error(l.ctx));
    pulse->pa_threaded_mainloop_unlock(l.ml);
  }
  pulse->pa_threaded_mainloop_stop(l.ml);
  pulse->pa_context_disconnect(l.ctx);
  pulse->pa_context_unref(l.ctx);
  pulse->pa_threaded_mainloop_free(l.ml);
  l = Loop{};
  return error;
}

// Ends a connection opened (and locked) by open_loop.
void close_loop(Loop& l) {
  if (!l.ml) return;
  pulse->pa_context_set_state_callback(l.ctx, nullptr, nullptr);
  pulse->pa_context_disconnect(l.ctx);
  pulse->pa_threaded_mainloop_unlock(l.ml);
  pulse->pa_threaded_mainloop_stop(l.ml);
  pulse->pa_context_unref(l.ctx);
  pulse->pa_threaded_mainloop_free(l.ml);
  l = Loop{};
}

// Runs one introspection operation to its end (the loop locked).
bool run_op(Loop& l, pa_operation* op, bool& done) {
  if (!op) return false;
  bool ok = wait_for(l, [&] { return done; });
  if (!ok) pulse->pa_operation_cancel(op);
  pulse->pa_operation_unref(op);
  return ok;
}

// What we keep of one source.
struct SourceFacts {
  std::string id;
  std::optional<std::string> name;
  bool monitor = false;
  pa_sample_spec spec{};
};
SourceFacts facts_of(const pa_source_info* i) {
  SourceFacts f;
  f.id = i->name ? i->name : "";
  if (i->description) f.name = std::string(i->description);
  f.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  f.spec = i->sample_spec;
  return f;
}

struct SourceQuery {
  Loop* loop = nullptr;
  std::vector<SourceFacts> found;
  bool done = false;
  bool failed = false;
};
void on_source(pa_context*, const pa_source_info* i, int eol, void* u) {
  auto* q = static_cast<SourceQuery*>(u);
  if (eol < 0) q->failed = true;
  if (eol != 0) {
    q->done = true;
    pulse->pa_threaded_mainloop_signal(q->loop->ml, 0);
    return;
  }
  if (i) q->found.push_back(facts_of(i));
}

// One source by its id; nothing when it is gone. The error text on a
// connection failure.
std::variant<std::optional<SourceFacts>, std::string> source_by_id(const std::string& id) {
  Loop l;
  if (auto e = open_loop(l)) return *e;
  SourceQuery q;
  q.loop = &l;
  bool ok = run_op(l, pulse->pa_context_get_source_info_by_name(l.ctx, id.c_str(), on_source, &q), q.done);
  std::string error = ok ? "" : context_error(l.ctx);
  close_loop(l);
  if (!ok) return error;
  if (q.failed || q.found.empty()) return std::optional<SourceFacts>{};
  return std::optional<SourceFacts>{q.found.front()};
}

struct ServerQuery {
  Loop* loop = nullptr;
  std::optional<std::string> default_source;
  bool done = false;
};
void on_server(pa_context*, const pa_server_info* i, void* u) {
  auto* q = static_cast<ServerQuery*>(u);
  if (i && i->default_source_name) q->default_source = std::string(i->default_source_name);
  q->done = true;
  pulse->pa_threaded_mainloop_signal(q->loop->ml, 0);
}

SampleFormat format_of(const pa_sample_spec& spec) {
  switch (spec.format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    // Float sources, and every other format: the server converts to floats
    // for us, as a shared-mode capture does elsewhere.
    default: return SampleFormat::F32;
  }
}

}  // namespace

// ---- questions ----

std::optional<AudioDevice> default_input_device() {
  Loop l;
  if (open_loop(l)) return std::nullopt;
  ServerQuery sq;
  sq.loop = &l;
  bool ok = run_op(l, pulse->pa_context_get_server_info(l.ctx, on_server, &sq), sq.done);
  std::optional<AudioDevice> out;
  if (ok && sq.default_source) {
    SourceQuery q;
    q.loop = &l;
    if (run_op(l, pulse->pa_context_get_source_info_by_name(l.ctx, sq.default_source->c_str(), on_source, &q), q.done) &&
        !q.failed && !q.found.empty() && !q.found.front().monitor)
      out = AudioDevice{q.found.front().id, q.found.front().name};
  }
  close_loop(l);
  return out;
}

std::variant<std::vector<AudioDevice>, std::string> input_devices() {
  Loop l;
  if (auto e = open_loop(l)) return *e;
  SourceQuery q;
  q.loop = &l;
  bool ok = run_op(l, pulse->pa_context_get_source_info_list(l.ctx, on_source, &q), q.done) && !q.failed;
  std::string error = ok ? "" : (l.timed_out ? std::string("the sound server did not answer") : context_error(l.ctx));
  close_loop(l);
  if (!ok) return error;
  std::vector<AudioDevice> out;
  for (auto& f : q.found)
    if (!f.monitor) out.push_back(AudioDevice{f.id, f.name});
  return out;
}

std::optional<std::string> device_name(const AudioDevice& device) {
  auto r = source_by_id(device.id);
  auto* f = std::get_if<std::optional<SourceFacts>>(&r);
  if (!f || !*f) return std::nullopt;
  return (*f)->name;
}

std::variant<InputConfig, std::string> default_input_config(const AudioDevice& device) {
  auto r = source_by_id(device.id);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  const auto& f = std::get<std::optional<SourceFacts>>(r);
  if (!f) return std::string("the device is no longer there");
  if (!pulse->pa_sample_spec_valid(&f->spec)) return std::string("the device reports no valid sample format");
  return InputConfig{f->spec.channels, f->spec.rate, format_of(f->spec)};
}

// ---- the capture stream ----

struct InputStream {
  Loop loop;
  pa_stream* stream = nullptr;
  std::string device_id;
  InputConfig config;
  DataCallback on_data;
  StreamErrorCallback on_error;
  bool running = false;   // started: errors now go to on_error
  bool reported = false;  // one report per failure of the connection
  std::vector<unsigned char> scratch;  // an unaligned block is copied here
};

namespace {

void report(InputStream* st, const std::string& text) {
  if (!st->running || st->reported) return;
  st->reported = true;
  if (st->on_error) st->on_error(text);
}

void on_stream_context_state(pa_context* c, void* u) {
  auto* st = static_cast<InputStream*>(u);
  if (!PA_CONTEXT_IS_GOOD(pulse->pa_context_get_state(c))) report(st, "the sound server went away: " + context_error(c));
  pulse->pa_threaded_mainloop_signal(st->loop.ml, 0);
}

void on_stream_state(pa_stream* s, void* u) {
  auto* st = static_cast<InputStream*>(u);
  auto state = pulse->pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
    report(st, "the microphone stream ended: " + context_error(st->loop.ctx));
  pulse->pa_threaded_mainloop_signal(st->loop.ml, 0);
}

template <class T, class Fn>
void deliver_as(InputStream* st, const void* data, std::size_t bytes) {
  auto* fn = std::get_if<Fn>(&st->on_data);
  if (!fn || !*fn) return;
  const std::size_t count = bytes / sizeof(T);
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
    if (st->scratch.size() < bytes) st->scratch.resize(bytes);
    std::memcpy(st->scratch.data(), data, bytes);
    data = st->scratch.data();
  }
  (*fn)(static_cast<const T*>(data), count);
}

void on_read(pa_stream* s, std::size_t, void* u) {
  auto* st = static_cast<InputStream*>(u);
  while (pulse->pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pulse->pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data missing from the server's buffer) carries no samples.
    if (data) {
      if (std::holds_alternative<SamplesF32>(st->on_data)) deliver_as<float, SamplesF32>(st, data, bytes);
      else if (std::holds_alternative<SamplesI16>(st->on_data)) deliver_as<std::int16_t, SamplesI16>(st, data, bytes);
    }
    pulse->pa_stream_drop(s);
  }
}

}  // namespace

void InputStreamDrop::operator()(InputStream* st) const {
  if (!st) return;
  if (st->loop.ml) {
    pulse->pa_threaded_mainloop_lock(st->loop.ml);
    st->running = false;
    if (st->stream) {
      pulse->pa_stream_set_state_callback(st->stream, nullptr, nullptr);
      pulse->pa_stream_set_read_callback(st->stream, nullptr, nullptr);
      pulse->pa_stream_disconnect(st->stream);
      pulse->pa_stream_unref(st->stream);
      st->stream = nullptr;
    }
    // close_loop unlocks and joins the capture thread: no callback after it.
    close_loop(st->loop);
  }
  delete st;
}

std::variant<InputStreamPtr, std::string> build_input_stream(const AudioDevice& device, const InputConfig& config,
                                                             DataCallback on_data, StreamErrorCallback on_error) {
  if (auto e = load_pulse()) return *e;
  pa_sample_spec spec{};
  if (config.format == SampleFormat::F32 && std::holds_alternative<SamplesF32>(on_data)) spec.format = PA_SAMPLE_FLOAT32NE;
  else if (config.format == SampleFormat::I16 && std::holds_alternative<SamplesI16>(on_data)) spec.format = PA_SAMPLE_S16NE;
  else return std::string("the sound server cannot deliver ") + sample_format_name(config.format) + " samples";
  spec.rate = config.sample_rate;
  spec.channels = static_cast<std::uint8_t>(config.channels);
  if (config.channels > PA_CHANNELS_MAX || !pulse->pa_sample_spec_valid(&spec))
    return std::string("the sound server cannot record ") + std::to_string(config.channels) + " channel(s) at " +
           std::to_string(config.sample_rate) + " Hz";

  InputStreamPtr st(new InputStream);
  st->device_id = device.id;
  st->config = config;
  st->on_data = std::move(on_data);
  st->on_error = std::move(on_error);
  if (auto e = open_loop(st->loop)) return *e;
  pulse->pa_context_set_state_callback(st->loop.ctx, on_stream_context_state, st.get());
  st->stream = pulse->pa_stream_new(st->loop.ctx, "Push-to-talk", &spec, nullptr);
  if (!st->stream) {
    std::string e = context_error(st->loop.ctx);
    pulse->pa_threaded_mainloop_unlock(st->loop.ml);
    return e;
  }
  pulse->pa_stream_set_state_callback(st->stream, on_stream_state, st.get());
  pulse->pa_stream_set_read_callback(st->stream, on_read, st.get());
  pulse->pa_threaded_mainloop_unlock(st->loop.ml);
  return st;
}

std::optional<std::string> start_input_stream(InputStream& st) {
  pulse->pa_threaded_mainloop_lock(st.loop.ml);
  // Blocks of about 20 ms: the server's own default holds seconds of sound
  // back, which a short press would lose when the stream is dropped.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  pa_sample_spec spec = *pulse->pa_stream_get_sample_spec(st.stream);
  attr.fragsize = static_cast<std::uint32_t>(pulse->pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_UNMUTED);
  std::optional<std::string> error;
  if (pulse->pa_stream_connect_record(st.stream, st.device_id.c_str(), &attr, flags) < 0) {
    error = context_error(st.loop.ctx);
  } else {
    bool settled = wait_for(st.loop, [&] {
      auto s = pulse->pa_stream_get_state(st.stream);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) error = "the sound server did not answer";
    else if (pulse->pa_stream_get_state(st.stream) != PA_STREAM_READY) error = context_error(st.loop.ctx);
    else st.running = true;
  }
  pulse->pa_threaded_mainloop_unlock(st.loop.ml);
  return error;
}

}  // namespace tessivane::platform
