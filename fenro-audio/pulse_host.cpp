// The PulseAudio-protocol host (also PipeWire's Pulse server): libpulse's
// asynchronous API on one threaded main loop per host. Every call into libpulse
// from outside the loop thread holds the loop lock; callbacks run on the loop
// thread with the lock held, and wake waiting callers with a signal.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "fenro-audio/host.h"
#include "fenro-audio/host_slot.h"

namespace fenro::audio {
namespace {

std::string context_error(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

// The main loop and context, shared by the host, its devices and their streams:
// a stream keeps working after the host that made it was dropped.
struct PulseCore {
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;

  ~PulseCore() {
    if (ml) {
      pa_threaded_mainloop_lock(ml);
      if (ctx) {
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
      }
      pa_threaded_mainloop_unlock(ml);
      pa_threaded_mainloop_stop(ml);
      pa_threaded_mainloop_free(ml);
    }
  }

  static void on_context_state(pa_context*, void* ud) {
    pa_threaded_mainloop_signal(static_cast<PulseCore*>(ud)->ml, 0);
  }

  // Waits (loop lock held) until done() holds, at most kSoundServerDeadline;
  // false when it did not. A server that did not answer in time may answer
  // late or never: the context is not trusted any more (`stalled`), every
  // later wait on it gives up at once, and the host is made anew at the end
  // of its current use.
  template <typename Done>
  bool wait_until(Done done) {
    if (stalled) return false;
    struct Timer {
      PulseCore* core;
      bool expired = false;
    } timer{this};
    pa_time_event* event = pa_context_rttime_new(
        ctx, pa_rtclock_now() + static_cast<pa_usec_t>(kSoundServerDeadline.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* t = static_cast<Timer*>(ud);
          t->expired = true;
          pa_threaded_mainloop_signal(t->core->ml, 0);
        },
        &timer);
    bool ok = true;
    while (!done()) {
      if (timer.expired || !event) {
        ok = false;
        stalled = true;
        request_host_reset();
        break;
      }
      pa_threaded_mainloop_wait(ml);
    }
    if (event) pa_threaded_mainloop_get_api(ml)->time_free(event);
    return ok;
  }

  // Waits (loop lock held) until the operation ends; false when it was
  // cancelled because the context went away or the server did not answer in
  // time. A cancelled operation never calls its callback.
  bool wait(pa_operation* op) {
    if (!op) return false;
    wait_until([&] {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx));
    });
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // The failure text of a request: the library's, or that the server did not
  // answer in time.
  std::string error() const { return stalled ? std::string(kServerDidNotAnswer) : context_error(ctx); }

  bool stalled = false;  // guarded by the loop lock
};

struct Lock {
  explicit Lock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~Lock() { pa_threaded_mainloop_unlock(ml_); }
  pa_threaded_mainloop* ml_;
};

struct SourceRec {
  std::string name;         // the server's identifier, used to connect
  std::string description;  // what the user sees: the device's name here
  bool monitor = false;
  pa_sample_spec spec{};
};

struct SourceQuery {
  PulseCore* core;
  std::vector<SourceRec> out;
  bool failed = false;
};

void on_source_info(pa_context*, const pa_source_info* i, int eol, void* ud) {
  auto* q = static_cast<SourceQuery*>(ud);
  if (eol < 0) q->failed = true;
  if (eol != 0 || !i) {
    pa_threaded_mainloop_signal(q->core->ml, 0);
    return;
  }
  SourceRec r;
  r.name = i->name ? i->name : "";
  r.description = i->description ? i->description : r.name;
  r.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  r.spec = i->sample_spec;
  q->out.push_back(std::move(r));
}

std::optional<SampleFormat> from_pa(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE: return SampleFormat::I32;  // the server widens packed 24-bit for us
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW: return SampleFormat::I16;
    default: return std::nullopt;
  }
}

std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I24: return PA_SAMPLE_S24_32NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<PulseCore> core, DataCallback data, ErrorCallback error, std::size_t sample_bytes)
      : core_(std::move(core)), data_(std::move(data)), error_(std::move(error)), sample_bytes_(sample_bytes) {}

  ~PulseStream() override {
    {
      Lock lock(core_->ml);
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    // No callback can run now: the callbacks and what they own go here.
    data_ = nullptr;
    error_ = nullptr;
  }

  Expected<Ok> connect(const std::string& source, const StreamConfig& config, pa_sample_format_t format) {
    Lock lock(core_->ml);
    pa_sample_spec ss{format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&ss)) return unexpected(std::string("invalid sample specification"));
    stream_ = pa_stream_new(core_->ctx, "Fenro capture", &ss, nullptr);
    if (!stream_) return unexpected(context_error(core_->ctx));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
    // The server's default fragment is about two seconds; ask for 10 ms so that
    // blocks arrive at the pace the levels, pre-roll and tail timing expect.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &ss));
    // DONT_MOVE: an unplugged microphone ends the capture instead of the server
    // quietly moving it to another source (possibly the speakers' monitor).
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return unexpected(context_error(core_->ctx));
    const bool settled = core_->wait_until([&] {
      pa_stream_state_t st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return unexpected(core_->error());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return unexpected(context_error(core_->ctx));
    ready_ = true;
    return Ok{};
  }

  Expected<Ok> play() override {
    Lock lock(core_->ml);
    if (!stream_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
      return unexpected(context_error(core_->ctx));
    struct Res { PulseCore* core; int ok = 0; } res{core_.get()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* r = static_cast<Res*>(ud);
          r->ok = success;
          pa_threaded_mainloop_signal(r->core->ml, 0);
        },
        &res);
    if (!core_->wait(op) || !res.ok) return unexpected(core_->error());
    return Ok{};
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (self->ready_ && !PA_STREAM_IS_GOOD(st) && !self->reported_) {
      self->reported_ = true;
      pa_context* ctx = self->core_->ctx;
      StreamError e;
      e.kind = PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) ? StreamErrorKind::DeviceNotAvailable
                                                            : StreamErrorKind::HostNotAvailable;
      e.description = std::string("the audio server ended the stream: ") + context_error(ctx);
      if (self->error_) self->error_(e);
    }
    pa_threaded_mainloop_signal(self->core_->ml, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      // A hole (no data but a length) carries nothing to convert.
      if (data && self->data_) self->data_(data, n / self->sample_bytes_);
      pa_stream_drop(s);
    }
  }

  static void on_overflow(pa_stream*, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    if (self->error_) self->error_(StreamError{StreamErrorKind::BufferXrun, {}});
  }

  std::shared_ptr<PulseCore> core_;
  pa_stream* stream_ = nullptr;
  DataCallback data_;
  ErrorCallback error_;
  std::size_t sample_bytes_;
  bool ready_ = false;
  bool reported_ = false;
};

class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<PulseCore> core, SourceRec rec) : core_(std::move(core)), rec_(std::move(rec)) {}
  std::string name() const override { return rec_.description; }
  DeviceClass device_class() const override {
    return rec_.monitor ? DeviceClass::MonitorOfOutput : DeviceClass::Unclassified;
  }

  Expected<StreamConfig> default_input_config() override {
    auto f = from_pa(rec_.spec.format);
    if (!f) return unexpected(std::string("the source's sample format is unknown"));
    return StreamConfig{rec_.spec.channels, rec_.spec.rate, *f};
  }

  // The server converts formats itself: every format it can deliver, at the
  // source's channel count, over the whole rate range.
  Expected<std::vector<ConfigRange>> supported_input_configs() override {
    std::vector<ConfigRange> out;
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::I24, SampleFormat::U8})
      out.push_back(ConfigRange{rec_.spec.channels, 1, PA_RATE_MAX, f});
    return out;
  }

  Expected<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback data,
                                                            ErrorCallback error) override {
    auto f = to_pa(config.format);
    if (!f) return unexpected(std::string("sample format ") + std::string(format_name(config.format)) +
                              " is not available from the audio server");
    auto s = std::make_unique<PulseStream>(core_, std::move(data), std::move(error), format_bytes(config.format));
    auto ok = s->connect(rec_.name, config, *f);
    if (!ok) return unexpected(std::move(ok.error()));
    std::unique_ptr<InputStream> out = std::move(s);
    return out;
  }

 private:
  std::shared_ptr<PulseCore> core_;
  SourceRec rec_;
};

class PulseHost final : public Host {
 public:
  explicit PulseHost(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}

  Expected<std::vector<std::unique_ptr<Device>>> input_devices() override {
    Lock lock(core_->ml);
    SourceQuery q{core_.get(), {}, false};
    pa_operation* op = pa_context_get_source_info_list(core_->ctx, on_source_info, &q);
    if (!core_->wait(op) || q.failed) return unexpected(core_->error());
    std::vector<std::unique_ptr<Device>> out;
    for (auto& r : q.out) out.push_back(std::make_unique<PulseDevice>(core_, std::move(r)));
    return out;
  }

  std::unique_ptr<Device> default_input_device() override {
    Lock lock(core_->ml);
    struct Info { PulseCore* core; std::string name; } info{core_.get(), {}};
    pa_operation* op = pa_context_get_server_info(
        core_->ctx,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* in = static_cast<Info*>(ud);
          if (i && i->default_source_name) in->name = i->default_source_name;
          pa_threaded_mainloop_signal(in->core->ml, 0);
        },
        &info);
    if (!core_->wait(op) || info.name.empty()) return nullptr;
    SourceQuery q{core_.get(), {}, false};
    op = pa_context_get_source_info_by_name(core_->ctx, info.name.c_str(), on_source_info, &q);
    if (!core_->wait(op) || q.failed || q.out.empty()) return nullptr;
    return std::make_unique<PulseDevice>(core_, std::move(q.out.front()));
  }

  bool server_away() override {
    Lock lock(core_->ml);
    return core_->stalled || !core_->ctx || !PA_CONTEXT_IS_GOOD(pa_context_get_state(core_->ctx));
  }

 private:
  std::shared_ptr<PulseCore> core_;
};

// Keeps waiting for a server that did not answer in time, on the loop
// thread of the connection that gave up: everything here runs under the loop
// lock (callbacks on the loop thread, the rest behind Lock).
class PulseWatchImpl final : public PulseWatch {
 public:
  // Takes over a context that is still connecting; the loop lock is held.
  explicit PulseWatchImpl(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {
    pa_context_set_state_callback(core_->ctx, &PulseWatchImpl::on_state, this);
  }

  ~PulseWatchImpl() override {
    Lock lock(core_->ml);
    if (retry_) pa_threaded_mainloop_get_api(core_->ml)->time_free(retry_);
    retry_ = nullptr;
    // A handed-over context belongs to its host now; any other goes with the
    // core, and must not call back into this watch meanwhile.
    if (!handed_over_ && core_->ctx) pa_context_set_state_callback(core_->ctx, nullptr, nullptr);
  }

  std::unique_ptr<Host> take_host() override {
    Lock lock(core_->ml);
    if (handed_over_ || !core_->ctx || pa_context_get_state(core_->ctx) != PA_CONTEXT_READY) return nullptr;
    handed_over_ = true;
    pa_context_set_state_callback(core_->ctx, &PulseCore::on_context_state, core_.get());
    return std::make_unique<PulseHost>(core_);
  }

 private:
  static void on_state(pa_context* ctx, void* ud) {
    auto* self = static_cast<PulseWatchImpl*>(ud);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) self->retry_later();
  }

  // A failed context cannot connect again: a new one is made, from the timer
  // (never from the failed context's own callback, which must not free it).
  void retry_later() {
    if (retry_ || !core_->ctx) return;
    const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(pause_).count();
    retry_ = pa_context_rttime_new(core_->ctx, pa_rtclock_now() + static_cast<pa_usec_t>(pause),
                                   &PulseWatchImpl::on_retry, this);
    pause_ = std::min(pause_ * 2, kPulseRetryLongestPause);
  }

  static void on_retry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* ud) {
    auto* self = static_cast<PulseWatchImpl*>(ud);
    api->time_free(event);
    self->retry_ = nullptr;
    PulseCore& core = *self->core_;
    if (core.ctx) {
      pa_context_set_state_callback(core.ctx, nullptr, nullptr);
      pa_context_disconnect(core.ctx);
      pa_context_unref(core.ctx);
    }
    core.ctx = pa_context_new(api, "Fenro");
    if (!core.ctx) return;  // the library is out of memory: no more attempts
    pa_context_set_state_callback(core.ctx, &PulseWatchImpl::on_state, self);
    // A refused connection may fail here without a state change.
    if (pa_context_connect(core.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) self->retry_later();
  }

  std::shared_ptr<PulseCore> core_;
  pa_time_event* retry_ = nullptr;
  std::chrono::milliseconds pause_ = kPulseRetryFirstPause;
  bool handed_over_ = false;
};

}  // namespace

Expected<std::unique_ptr<Host>> make_pulse_host(std::unique_ptr<PulseWatch>* watch) {
  auto core = std::make_shared<PulseCore>();
  core->ml = pa_threaded_mainloop_new();
  if (!core->ml) return unexpected(std::string("the PulseAudio main loop could not be made"));
  if (pa_threaded_mainloop_start(core->ml) < 0) {
    pa_threaded_mainloop_free(core->ml);
    core->ml = nullptr;
    return unexpected(std::string("the PulseAudio main loop could not be started"));
  }
  Lock lock(core->ml);
  core->ctx = pa_context_new(pa_threaded_mainloop_get_api(core->ml), "Fenro");
  if (!core->ctx) return unexpected(std::string("the PulseAudio context could not be made"));
  pa_context_set_state_callback(core->ctx, &PulseCore::on_context_state, core.get());
  // Never start a server of our own: with none answering, ALSA is used.
  if (pa_context_connect(core->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return unexpected(context_error(core->ctx));
  // A server that accepts the connection but never answers must not hold the
  // caller (the controller thread) for ever: give up after 5 s.
  struct Timeout { PulseCore* core; bool expired = false; } timeout{core.get()};
  pa_time_event* timer = pa_context_rttime_new(
      core->ctx, pa_rtclock_now() + 5 * PA_USEC_PER_SEC,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
        auto* t = static_cast<Timeout*>(ud);
        t->expired = true;
        pa_threaded_mainloop_signal(t->core->ml, 0);
      },
      &timeout);
  auto stop_timer = [&] {
    if (timer) pa_threaded_mainloop_get_api(core->ml)->time_free(timer);
  };
  for (;;) {
    pa_context_state_t st = pa_context_get_state(core->ctx);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      stop_timer();
      return unexpected(context_error(core->ctx));
    }
    if (timeout.expired) {
      stop_timer();
      // The server is there but silent (stopped, or swamped): it may answer
      // later, on this very connection.
      if (watch) *watch = std::make_unique<PulseWatchImpl>(core);
      return unexpected(std::string("the PulseAudio server did not answer"));
    }
    pa_threaded_mainloop_wait(core->ml);
  }
  stop_timer();
  std::unique_ptr<Host> host = std::make_unique<PulseHost>(core);
  return host;
}

}  // namespace fenro::audio
