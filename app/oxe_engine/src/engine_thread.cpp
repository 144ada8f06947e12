// The body of "vornix-oxe-audio": the only owner of the output, its sink and the decode-ahead
// buffers. Messages are handled one at a time; between them the thread refreshes the status at
// least every refresh interval, so position and the end of a track show without a message.

#include <atomic>
#include <chrono>
#include <cmath>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vornix/fs_util/fs_util.hpp"
#include "vornix/oxe_engine/buffer_playback.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/oxe_engine/engine_plan.hpp"
#include "vornix/oxe_engine/gain.hpp"
#include "vornix/oxe_engine/play.hpp"
#include "vornix/oxe_engine/source_buffered.hpp"
#include "vornix/oxe_engine/source_crossfade.hpp"
#include "vornix/oxe_engine/source_fade_out.hpp"

namespace vornix {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Seek latencies measured by a source on the output thread wait here (one word, no lock) until the
// audio thread records them; a report that arrives before the previous one was taken replaces it.
struct LatencyMailbox {
  std::atomic<std::uint64_t> latency_ns_plus_one{0};
};

// What follows a message: the after-message pass (refresh, end of a crossfade or fade) or straight
// back to waiting.
enum class Then : std::uint8_t { AfterPass, Wait };

// The buffer of a Play or Crossfade, or what its handler returns once opening failed.
using OpenedBuffer = std::expected<std::unique_ptr<DecodeAheadBuffer>, Then>;

class AudioThread {
public:
  AudioThread(const std::shared_ptr<OxeStatusCell>& status, const OxeEngineOptions& options)
      : status_(status), options_(options), clock_(options.clock != nullptr ? *options.clock : system_clock()),
        mailbox_(std::make_shared<LatencyMailbox>()) {}

  void run(OxeCommandReceiver& receiver);

private:
  Then handle(OxeCommand::Play& m);
  Then handle(OxeCommand::Seek& m);
  Then handle(OxeCommand::Stop& m);
  Then handle(OxeCommand::FadeOutStop& m);
  Then handle(OxeCommand::SetGain& m);
  Then handle(OxeCommand::Crossfade& m);
  Then handle(OxeCommand::SwitchDevice& m);

  // The format gate, then the decode-ahead buffer. A refused format only sets the status's error; a
  // file that does not open is recorded under `code`. `failed` is applied to the status first, so
  // the error never shows beside the request's own flag.
  OpenedBuffer open_buffer(const BuildSourceRequest& request, std::string_view code, void (*failed)(OxeStatus&));
  void after_message();
  void refresh();
  void stop_sink();
  // Stops everything and reports it; ends a fade in progress.
  void stop_playback();
  // Opens the preferred output when none is open; false when that fails too.
  bool reopen_output();
  // A new sink on the output playing `source`, at volume 1 (the source applies the gain); it becomes
  // sink_, with its own fade control.
  Status start_sink(std::unique_ptr<SampleSource> source);
  Status reattach_playback();
  void record_error(OxeFailureRecord record);
  [[nodiscard]] BufferEnv buffer_env() const;
  [[nodiscard]] SourceHooks source_hooks() const;
  // The hooks of a Play's source: the usual ones, and the instant its first samples reach the output.
  [[nodiscard]] SourceHooks play_hooks();
  void publish_first_audio();
  [[nodiscard]] std::optional<std::string> current_path_text() const;
  [[nodiscard]] bool busy() const { return current_ != nullptr || outgoing_ != nullptr || fading_until_.has_value(); }

  std::shared_ptr<OxeStatusCell> status_;
  const OxeEngineOptions& options_;
  const Clock& clock_;
  std::shared_ptr<LatencyMailbox> mailbox_;

  std::optional<OxeOutput> output_;
  std::optional<OutputSink> sink_;
  std::shared_ptr<FadeOutControl> sink_fade_; // the fade of sink_'s source
  // While a FadeOutStop plays out: the latest the thread waits for the output to finish it.
  std::optional<SteadyTime> fading_until_;
  std::unique_ptr<DecodeAheadBuffer> current_;
  std::unique_ptr<DecodeAheadBuffer> outgoing_;
  SteadyTime refreshed_at_{};
  // Written once by the last Play's source on the output thread (ns since the epoch plus one; 0 while
  // it has not played), published to the status after the next message or refresh. Each Play has
  // its own, so a late first block of an older source never counts for the new track.
  std::shared_ptr<std::atomic<std::uint64_t>> first_audio_;
};

BufferEnv AudioThread::buffer_env() const {
  BufferEnv env;
  env.open_decoder = options_.backends.open_decoder;
  env.seek_index = options_.backends.seek_index;
  env.breadcrumb = options_.breadcrumb;
  std::shared_ptr<OxeStatusCell> status = status_;
  env.seek_latency = [status](std::uint64_t requested_at_unix_ns) { status->record_seek_latency(requested_at_unix_ns); };
  return env;
}

SourceHooks AudioThread::source_hooks() const {
  SourceHooks hooks;
  std::shared_ptr<LatencyMailbox> mailbox = mailbox_;
  hooks.seek_latency = [mailbox](std::uint64_t requested_at, std::uint64_t produced_at) {
    const std::uint64_t latency = produced_at > requested_at ? produced_at - requested_at : 0;
    mailbox->latency_ns_plus_one.store(latency + 1);
  };
  hooks.clock = &clock_;
  return hooks;
}

SourceHooks AudioThread::play_hooks() {
  SourceHooks hooks = source_hooks();
  first_audio_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  hooks.first_audio = [cell = first_audio_](std::uint64_t produced_at) {
    std::uint64_t none = 0;
    cell->compare_exchange_strong(none, produced_at + 1);
  };
  return hooks;
}

void AudioThread::publish_first_audio() {
  if (!first_audio_) return;
  const std::uint64_t v = first_audio_->load();
  if (v == 0) return;
  first_audio_.reset();
  status_->update([&](OxeStatus& s) { s.first_audio_at_ms = static_cast<double>(v - 1) / 1e6; });
}

std::optional<std::string> AudioThread::current_path_text() const {
  if (!current_) return std::nullopt;
  return path_to_text(current_->path());
}

void AudioThread::record_error(OxeFailureRecord record) { record_oxe_error(*status_, record, options_.blackbox); }

void AudioThread::stop_sink() {
  if (!sink_) return;
  sink_->stop();
  sink_.reset();
  sink_fade_.reset();
}

void AudioThread::stop_playback() {
  fading_until_.reset();
  sink_fade_.reset();
  stop_oxe_playback(sink_, outgoing_, current_, *status_);
}

bool AudioThread::reopen_output() {
  if (output_) return true;
  auto opened = options_.backends.open_output();
  if (!opened) return false;
  output_ = std::move(*opened);
  const std::optional<std::string> device_id = output_->device_id();
  status_->update([&](OxeStatus& s) { s.output_device_id = device_id; });
  return true;
}

Status AudioThread::start_sink(std::unique_ptr<SampleSource> source) {
  // An engine that lost every output tries again here, so a play after the loss is heard.
  if (!reopen_output()) return fail("Salida de audio no disponible");
  auto sink = output_->create_sink();
  if (!sink) return std::unexpected(sink.error());
  sink->set_volume(1.0f);
  auto fade = std::make_shared<FadeOutControl>();
  if (auto appended = sink->append(std::make_unique<FadeOutSource>(std::move(source), fade)); !appended)
    return std::unexpected(appended.error());
  sink->play();
  sink_ = std::move(*sink);
  sink_fade_ = std::move(fade);
  return {};
}

Status AudioThread::reattach_playback() {
  stop_sink();
  if (!current_) return {};
  return start_sink(BufferedSource::over(*current_, source_hooks()));
}

OpenedBuffer AudioThread::open_buffer(const BuildSourceRequest& request, std::string_view code, void (*failed)(OxeStatus&)) {
  if (auto ok = check_oxe_format(request.path); !ok) {
    status_->update([&](OxeStatus& s) {
      failed(s);
      s.last_error = ok.error().to_string();
    });
    return std::unexpected(Then::Wait);
  }
  auto built = build_oxe_source(request, buffer_env());
  if (!built) {
    const std::string text = built.error().to_string();
    status_->update(failed);
    record_error({.message = text, .codec_error = text, .code = std::string(code), .file_path = path_to_text(request.path)});
    return std::unexpected(Then::AfterPass);
  }
  return std::move(*built);
}

// ---- messages ------------------------------------------------------------------------------------

Then AudioThread::handle(OxeCommand::Play& m) {
  first_audio_.reset();
  status_->update([&](OxeStatus& s) {
    s.last_error.reset();
    s.active = false;
    s.play_requested_at_ms = m.requested_at_unix_ns != 0 ? std::optional(static_cast<double>(m.requested_at_unix_ns) / 1e6)
                                                         : std::nullopt;
    s.first_audio_at_ms.reset();
  });
  stop_sink();
  outgoing_.reset();
  current_.reset();

  auto opened = open_buffer(
      BuildSourceRequest{.path = m.path, .preset = m.preset, .start_secs = m.start_secs, .gain_linear = m.gain_linear},
      "decoder_open", [](OxeStatus& s) { s.active = false; });
  if (!opened) return opened.error();
  std::unique_ptr<DecodeAheadBuffer> buffer = std::move(*opened);
  if (!start_sink(BufferedSource::over(*buffer, play_hooks()))) {
    first_audio_.reset();
    record_error({.message = "Salida de audio no disponible",
                  .buffer_state = std::string(buffer_state_label(&buffer->ring())),
                  .code = "alsa_sink_error",
                  .file_path = path_to_text(m.path)});
    return Then::AfterPass;
  }
  const auto tta = std::chrono::duration<float, std::milli>(clock_.steady() - m.requested_at).count();
  const double duration = buffer->duration_secs();
  // Marked before the status shows the track, so whoever sees it playing also sees the activity.
  touch_playback_activity(clock_);
  status_->update([&](OxeStatus& s) {
    s.active = true;
    s.current_path = path_to_text(m.path);
    s.preset = m.preset;
    s.gain_linear = m.gain_linear;
    s.gain_in_force = m.gain_linear;
    s.last_error.reset();
    s.position_secs = m.start_secs;
    s.duration_secs = duration;
    s.last_tta_ms = tta;
    s.crossfading = false;
  });
  current_ = std::move(buffer);
  return Then::AfterPass;
}

Then AudioThread::handle(OxeCommand::Seek& m) {
  if (!current_) return Then::AfterPass;
  // A seek ends a crossfade: only the incoming track plays on, so the outgoing one goes now.
  if (outgoing_) {
    stop_sink();
    outgoing_.reset();
    status_->update([](OxeStatus& s) { s.crossfading = false; });
  }
  (void)seek_decode_ahead(*current_, m.secs,
                          SeekRequest{.allow_ring_skip = true, .requested_at_unix_ns = m.requested_at_unix_ns});
  stop_sink();
  if (output_) {
    // A sink that cannot be made leaves the engine silent; the next play or seek tries again.
    (void)start_sink(BufferedSource::over(*current_, source_hooks()));
  }
  status_->update([&](OxeStatus& s) { s.position_secs = m.secs; });
  return Then::AfterPass;
}

Then AudioThread::handle(OxeCommand::Stop&) {
  stop_playback();
  return Then::AfterPass;
}

Then AudioThread::handle(OxeCommand::FadeOutStop& m) {
  // The output plays the fade; the thread stays free for messages and stops once it has been heard.
  if (!sink_ || !sink_fade_) {
    stop_playback();
    return Then::AfterPass;
  }
  if (!fading_until_) {
    const std::uint32_t fade_ms = bounded_fade_out_ms(m.fade_ms);
    sink_fade_->fade_ms.store(fade_ms, std::memory_order_release);
    fading_until_ = clock_.steady() + fade_out_deadline(fade_ms);
  }
  return Then::AfterPass;
}

Then AudioThread::handle(OxeCommand::SetGain& m) {
  const float g = sanitize_gain(m.gain_linear);
  if (current_) current_->set_gain(g);
  status_->update([&](OxeStatus& s) {
    s.gain_linear = g;
    s.gain_in_force = g;
  });
  return Then::AfterPass;
}

Then AudioThread::handle(OxeCommand::Crossfade& m) {
  status_->update([](OxeStatus& s) { s.crossfading = true; });
  stop_sink();
  const auto end_crossfading = [](OxeStatus& s) { s.crossfading = false; };
  // The current track is held (no sink) until the incoming one plays; a failure leaves it held.
  if (!current_) {
    record_error({.message = "Crossfade sin pista activa"});
    status_->update(end_crossfading);
    return Then::Wait;
  }
  auto opened = open_buffer(
      BuildSourceRequest{.path = m.path, .preset = m.preset, .start_secs = m.start_secs, .gain_linear = m.gain_linear},
      "decoder_crossfade", end_crossfading);
  if (!opened) return opened.error();
  std::unique_ptr<DecodeAheadBuffer> incoming = std::move(*opened);
  // Without an output the crossfade gives up rather than reopening one.
  const bool had_output = output_.has_value();
  if (!had_output ||
      !start_sink(CrossfadeMixerSource::between(*current_, *incoming, bounded_crossfade_ms(m.fade_ms), source_hooks()))) {
    const std::string label(buffer_state_label(&incoming->ring()));
    incoming.reset();
    status_->update(end_crossfading);
    record_error({.message = had_output ? "No se pudo crear sink de crossfade" : "Salida de audio no disponible para crossfade",
                  .buffer_state = label,
                  .code = "alsa_crossfade_sink",
                  .file_path = path_to_text(m.path)});
    return Then::AfterPass;
  }
  const double duration = incoming->duration_secs();
  outgoing_ = std::move(current_);
  current_ = std::move(incoming);
  touch_playback_activity(clock_);
  status_->update([&](OxeStatus& s) {
    s.active = true;
    s.current_path = path_to_text(m.path);
    s.preset = m.preset;
    s.position_secs = m.start_secs;
    s.duration_secs = duration;
    s.gain_linear = m.gain_linear;
    s.gain_in_force = m.gain_linear;
    s.last_error.reset();
  });
  return Then::AfterPass;
}

Then AudioThread::handle(OxeCommand::SwitchDevice& m) {
  const std::optional<std::string> target = switch_target(m.device_id);
  const std::uint32_t rate = current_ ? current_->sample_rate() : kFallbackSwitchRate;
  const SwitchTiming timing =
      plan_switch_timing(rate, options_.backends.measured_latency_ms(), latency_override_ms(), exclusive_requested());
  status_->update([&](OxeStatus& s) {
    s.device_switching = true;
    s.output_device_id = target;
  });
  stop_sink();
  clock_.sleep_for(std::chrono::milliseconds(timing.drain_ms));
  // Without an output (every device was lost) the switch still opens its target: that is how
  // the engine gets its sound back.
  std::optional<OxeOutput> previous = std::move(output_);
  output_.reset();
  OutputSwitchResult result =
      options_.backends.switch_output(std::move(previous), target, exclusive_requested(), rate, timing.buffer_frames);

  if (result.switched) {
    output_ = std::move(result.output);
    if (current_) {
      if (auto attached = reattach_playback(); !attached) {
        record_error({.message = "Reattach tras hot-swap: " + attached.error().to_string(),
                      .buffer_state = std::string(buffer_state_label(&current_->ring())),
                      .code = "device_switch_reattach",
                      .file_path = current_path_text()});
      }
    }
    status_->update([&](OxeStatus& s) {
      s.device_switching = false;
      s.output_device_id = result.device_id;
      s.last_error.reset();
    });
    return Then::AfterPass;
  }

  if (result.output) {
    output_ = std::move(result.output);
  } else if (auto reopened = options_.backends.open_output()) {
    output_ = std::move(*reopened);
  }
  if (!output_) {
    record_error({.message = result.error.value_or("Hot-swap fallido") + "; sin salida de respaldo",
                  .code = "device_switch_fatal",
                  .file_path = current_path_text()});
    // Nothing is open, so no device is named.
    status_->update([](OxeStatus& s) {
      s.device_switching = false;
      s.output_device_id.reset();
    });
    return Then::Wait;
  }
  if (current_) (void)reattach_playback();
  record_error({.message = result.error.value_or("Cambio de dispositivo fallido"),
                .code = result.rolled_back ? "device_switch_rollback" : "device_switch_failed",
                .file_path = current_path_text()});
  const std::optional<std::string> device_id = output_->device_id();
  status_->update([&](OxeStatus& s) {
    s.device_switching = false;
    s.output_device_id = device_id;
  });
  return Then::AfterPass;
}

// ---- between messages ----------------------------------------------------------------------------

void AudioThread::after_message() {
  if (fading_until_) {
    const bool heard = !sink_fade_ || sink_fade_->finished.load(std::memory_order_acquire);
    if (heard || clock_.steady() >= *fading_until_) stop_playback();
  }
  if (outgoing_ && outgoing_->stop_requested()) {
    outgoing_.reset();
    status_->update([](OxeStatus& s) { s.crossfading = false; });
  }
  if (const std::uint64_t v = mailbox_->latency_ns_plus_one.exchange(0); v != 0) status_->record_seek_latency_ns(v - 1);
  publish_first_audio();
  if (!current_) return;
  const SteadyTime now = clock_.steady();
  if (now - refreshed_at_ < options_.refresh_interval) return;
  refreshed_at_ = now;
  refresh();
}

void AudioThread::refresh() {
  // Read outside the status lock: the ring is lock-free and the decoder is this thread's.
  const double position = current_->position_secs();
  const TrackEnd end = end_of_track(current_->drained(), position, current_->duration_secs());
  const bool ended = end.ended;
  // A held or finished track is not activity: the idle supervisor must be able to see the pause.
  if (sink_ && !ended) touch_playback_activity(clock_);
  const std::optional<float> mean = status_->mean_seek_latency_ms();
  status_->update([&](OxeStatus& s) {
    s.position_secs = position;
    s.duration_secs = end.duration_secs;
    if (mean) s.avg_output_latency_ms = *mean;
    if (ended) s.active = false;
  });
}

void AudioThread::run(OxeCommandReceiver& receiver) {
  auto opened = options_.backends.open_output();
  if (!opened) {
    const std::string e = opened.error().to_string();
    record_error({.message = "Salida de audio: " + e, .code = "alsa_init_failed: " + e});
    // A switch that waits for this thread ends with that error; no device is open.
    status_->update([](OxeStatus& s) {
      s.device_switching = false;
      s.output_device_id.reset();
    });
    return;
  }
  output_ = std::move(*opened);
  const std::optional<std::string> device_id = output_->device_id();
  // A restarted thread holds nothing yet, whatever its dead predecessor last reported.
  status_->update([&](OxeStatus& s) {
    s.output_device_id = device_id;
    s.active = false;
    s.crossfading = false;
    s.device_switching = false;
  });
  refreshed_at_ = clock_.steady();

  for (;;) {
    std::optional<OxeCommand> message;
    RecvStatus got = RecvStatus::Timeout;
    if (busy()) {
      // Wall time: the channel's wait cannot follow a test's manual clock, so the pass also runs on
      // every wake-up and decides with the thread's own clock.
      got = receiver.recv_until(std::chrono::steady_clock::now() + options_.refresh_interval, message);
    } else {
      got = receiver.recv(message);
    }
    if (got == RecvStatus::Disconnected) break;
    Then then = Then::AfterPass;
    if (got == RecvStatus::Received) {
      // A message cuts a fade short and meets the engine stopped, as the fade would have left it.
      if (fading_until_) stop_playback();
      then = std::visit([this](auto& m) { return handle(m); }, message->kind);
    }
    if (then == Then::AfterPass) after_message();
  }
  stop_sink();
  outgoing_.reset();
  current_.reset();
  output_.reset();
}

} // namespace

void oxe_audio_thread_main(OxeCommandReceiver receiver, const std::shared_ptr<OxeStatusCell>& status,
                           const OxeEngineOptions& options) {
  AudioThread thread(status, options);
  thread.run(receiver);
}

} // namespace vornix
