// The body of "vornix-oxe-audio": the only owner of the output, its sink and the decode-ahead
// buffers. Messages are handled one at a time; between them the thread refreshes the status at
// least every refresh interval, so position and the end of a track show without a message.
//
// The sink plays one TrackChainSource for as long as playback runs on without a Play, a Seek or a
// device switch: a track handed ahead (QueueNext) is offered to the chain, which starts it at the
// right sample of the stream; the thread learns of the hand-over after the fact and moves its
// buffers and the status on. With nothing to play for a while, the output is closed.

#include <atomic>
#include <chrono>
#include <cmath>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vornix/base/file_ops.hpp"
#include "vornix/oxe_engine/buffer_playback.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/oxe_engine/engine_plan.hpp"
#include "vornix/oxe_engine/gain.hpp"
#include "vornix/oxe_engine/play.hpp"
#include "vornix/oxe_engine/source_buffered.hpp"
#include "vornix/oxe_engine/source_chain.hpp"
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

// The track handed ahead, and whether the chain playing now has it on offer.
struct Upcoming {
  std::unique_ptr<DecodeAheadBuffer> buffer;
  std::string path;
  std::string tag;
  std::uint8_t preset = 0;
  float gain = 1.0f;
  std::uint32_t fade_ms = 0;
  bool offered = false;
};

StreamFormat format_of(const SampleSource& s) {
  return {.rate = s.sample_rate(), .channels = s.channels(), .mask = s.channel_mask()};
}

std::uint64_t frame_at(std::uint32_t rate, double secs) {
  if (!(secs > 0.0)) return 0;
  const double f = secs * rate;
  return f >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(f);
}

std::optional<std::string> tag_or_none(const std::string& tag) {
  return tag.empty() ? std::nullopt : std::optional<std::string>(tag);
}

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
  Then handle(OxeCommand::QueueNext& m);
  Then handle(OxeCommand::SetSoundProfile& m);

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
  // Now and then: an output on the default device while the chosen one was away goes back to it.
  void watch_device();
  void use_output(OxeOutput output);
  // A new sink on the output playing a chain that starts with `first` (playing `lead`'s track), at
  // volume 1 (the sources apply the gain); it becomes sink_, with its own fade control. A track handed
  // ahead is offered to the new chain.
  Status start_sink(std::unique_ptr<EngineSource> first, DecodeAheadBuffer& lead);
  Status reattach_playback();
  // What the chain did since the last look: a hand-over moves the buffers and the status on.
  void settle_chain();
  void promote(bool faded);
  // Offers the track handed ahead to the chain, when it has room for it.
  void offer_next();
  // Takes the track handed ahead back (or, when the chain was quicker, lets it play on as promoted).
  void drop_next();
  [[nodiscard]] ChainHandOver make_hand_over(DecodeAheadBuffer& incoming, std::uint32_t fade_ms, bool now);
  // Sound is still to come: the thread keeps refreshing; otherwise the output may rest.
  [[nodiscard]] bool busy() const {
    return fading_until_.has_value() || outgoing_ != nullptr || (current_ != nullptr && !end_reported_);
  }
  void record_error(OxeFailureRecord record);
  [[nodiscard]] BufferEnv buffer_env() const;
  [[nodiscard]] SourceHooks source_hooks() const;
  // The hooks of a Play's source: the usual ones, and the instant its first samples reach the output.
  [[nodiscard]] SourceHooks play_hooks();
  void publish_first_audio();
  [[nodiscard]] std::optional<std::string> current_path_text() const;

  std::shared_ptr<OxeStatusCell> status_;
  const OxeEngineOptions& options_;
  const Clock& clock_;
  std::shared_ptr<LatencyMailbox> mailbox_;

  std::optional<OxeOutput> output_;
  std::optional<OutputSink> sink_;
  TrackChainSource* chain_ = nullptr;         // sink_'s source (owned by the sink) while sink_ lives
  std::uint32_t switches_seen_ = 0;           // the chain's hand-overs the thread has moved on for
  std::shared_ptr<FadeOutControl> sink_fade_; // the fade of sink_'s source
  // While a FadeOutStop plays out: the latest the thread waits for the output to finish it.
  std::optional<SteadyTime> fading_until_;
  std::unique_ptr<DecodeAheadBuffer> current_;
  std::unique_ptr<DecodeAheadBuffer> outgoing_;
  std::optional<Upcoming> next_;
  std::string current_tag_;
  bool end_reported_ = false; // the status says the current track has ended
  std::optional<SteadyTime> idle_since_;
  SteadyTime device_checked_at_{};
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
  if (next_) next_->offered = false; // what the chain had on offer goes with it
  chain_ = nullptr;
  if (!sink_) return;
  sink_->stop();
  sink_.reset();
  sink_fade_.reset();
}

void AudioThread::stop_playback() {
  fading_until_.reset();
  sink_fade_.reset();
  chain_ = nullptr;
  next_.reset();
  stop_oxe_playback(sink_, outgoing_, current_, *status_);
  status_->update([](OxeStatus& s) { s.next_tag.reset(); });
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

void AudioThread::watch_device() {
  if (!output_) return;
  const SteadyTime now = clock_.steady();
  if (now - device_checked_at_ < options_.output_device_watch) return;
  device_checked_at_ = now;
  switch (options_.backends.preferred_move(output_->device_id())) {
  case PreferredOutputMove::Stay: return;
  case PreferredOutputMove::OpenPreferred: {
    // Opened beside the output that plays: a device that still refuses costs nothing but the try.
    auto opened = options_.backends.open_output();
    if (!opened || opened->device_id() == output_->device_id()) return;
    use_output(std::move(*opened));
    return;
  }
  case PreferredOutputMove::Reopen: {
    stop_sink();
    output_.reset();
    auto opened = options_.backends.open_output();
    if (!opened) opened = open_output_stream(std::nullopt);
    if (!opened) {
      record_error({.message = "Salida de audio: " + opened.error().to_string(),
                    .code = "output_reopen_failed",
                    .file_path = current_path_text()});
      return;
    }
    use_output(std::move(*opened));
    return;
  }
  }
}

void AudioThread::use_output(OxeOutput output) {
  stop_sink();
  output_ = std::move(output);
  const std::optional<std::string> device_id = output_->device_id();
  status_->update([&](OxeStatus& s) { s.output_device_id = device_id; });
  if (current_ && !end_reported_) (void)reattach_playback();
}

Status AudioThread::start_sink(std::unique_ptr<EngineSource> first, DecodeAheadBuffer& lead) {
  // An engine that lost every output tries again here, so a play after the loss is heard.
  if (!reopen_output()) return fail("Salida de audio no disponible");
  auto sink = TRY(output_->create_sink());
  sink.set_volume(1.0f);
  const StreamFormat format = format_of(*first);
  auto chain = std::make_unique<TrackChainSource>(std::move(first), lead.shared(), format);
  TrackChainSource* raw = chain.get();
  auto fade = std::make_shared<FadeOutControl>();
  TRY(sink.append(std::make_unique<FadeOutSource>(std::move(chain), fade)));
  sink.play();
  sink_ = std::move(sink);
  sink_fade_ = std::move(fade);
  chain_ = raw;
  switches_seen_ = 0;
  offer_next();
  return {};
}

Status AudioThread::reattach_playback() {
  stop_sink();
  // Only the current track goes on: a crossfade on the old output ends with it.
  if (outgoing_) {
    outgoing_.reset();
    status_->update([](OxeStatus& s) { s.crossfading = false; });
  }
  if (!current_) return {};
  return start_sink(BufferedSource::over(*current_, source_hooks()), *current_);
}

ChainHandOver AudioThread::make_hand_over(DecodeAheadBuffer& incoming, std::uint32_t fade_ms, bool now) {
  const StreamFormat format = chain_->format();
  ChainHandOver h;
  h.track = BufferedSource::over(incoming, source_hooks(), format);
  h.buffer = incoming.shared();
  h.now = now;
  if (fade_ms > 0 && current_) {
    const std::uint32_t fade = bounded_crossfade_ms(fade_ms);
    h.fade = CrossfadeMixerSource::between(*current_, incoming, fade, source_hooks(), format, /*end_with_fade=*/true);
    h.overlap_frames = std::max<std::uint64_t>(static_cast<std::uint64_t>(fade) * format.rate / 1000, 1);
  }
  return h;
}

void AudioThread::offer_next() {
  if (!chain_ || !next_ || next_->offered || !current_ || chain_->ended()) return;
  chain_->collect();
  auto h = std::make_unique<ChainHandOver>(make_hand_over(*next_->buffer, next_->fade_ms, false));
  if (chain_->offer(h)) next_->offered = true;
}

void AudioThread::drop_next() {
  if (!next_) return;
  if (next_->offered && chain_ && !chain_->withdraw()) {
    // The chain has already started it: it plays on as the current track.
    settle_chain();
    return;
  }
  next_.reset();
  if (current_) current_->shared()->end_frame.store(UINT64_MAX);
  status_->update([](OxeStatus& s) { s.next_tag.reset(); });
}

void AudioThread::settle_chain() {
  if (!chain_) return;
  const std::uint32_t made = chain_->switches();
  if (made != switches_seen_) {
    switches_seen_ = made;
    // A crossfade asked for now was moved on for when it was offered; only a track handed ahead is promoted here.
    if (next_ && next_->offered) promote(chain_->last_faded());
  }
  chain_->collect();
  offer_next();
}

void AudioThread::promote(bool faded) {
  std::unique_ptr<DecodeAheadBuffer> previous = std::move(current_);
  current_ = std::move(next_->buffer);
  // A fade plays the track before out from its ring; without one it has played to its end.
  if (faded) outgoing_ = std::move(previous);
  previous.reset();
  const Upcoming was = std::move(*next_);
  next_.reset();
  current_tag_ = was.tag;
  end_reported_ = false;
  const double position = current_->position_secs();
  const double duration = current_->duration_secs();
  touch_playback_activity(clock_);
  status_->update([&](OxeStatus& s) {
    s.active = true;
    s.current_path = path_to_text(current_->path());
    s.current_tag = tag_or_none(was.tag);
    s.next_tag.reset();
    s.preset = was.preset;
    s.gain_linear = was.gain;
    s.gain_in_force = was.gain;
    s.position_secs = position;
    s.duration_secs = duration;
    s.crossfading = faded;
    s.last_error.reset();
    ++s.track_serial;
  });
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
  next_.reset();
  outgoing_.reset();
  current_.reset();
  status_->update([](OxeStatus& s) { s.next_tag.reset(); });

  auto opened = open_buffer(BuildSourceRequest{.path = m.path,
                                               .preset = m.preset,
                                               .start_secs = m.start_secs,
                                               .gain_linear = m.gain_linear,
                                               .sound_profile = m.sound_profile},
                            "decoder_open", [](OxeStatus& s) { s.active = false; });
  if (!opened) return opened.error();
  std::unique_ptr<DecodeAheadBuffer> buffer = std::move(*opened);
  if (!start_sink(BufferedSource::over(*buffer, play_hooks()), *buffer)) {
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
    s.current_tag = tag_or_none(m.tag);
    ++s.track_serial;
  });
  current_ = std::move(buffer);
  current_tag_ = m.tag;
  end_reported_ = false;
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
  // A sink that cannot be made leaves the engine silent; the next play or seek tries again. An output
  // closed while nothing played opens again here.
  (void)start_sink(BufferedSource::over(*current_, source_hooks()), *current_);
  end_reported_ = false;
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
  // The fade ends playback: no track is to follow it.
  drop_next();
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

Then AudioThread::handle(OxeCommand::SetSoundProfile& m) {
  // A hand-over the chain made since the last look has a new track playing: the profile is for it.
  settle_chain();
  if (current_) current_->set_sound_profile(m.sound_profile);
  status_->update([](OxeStatus& s) { ++s.sound_profile_serial; });
  return Then::AfterPass;
}

Then AudioThread::handle(OxeCommand::Crossfade& m) {
  status_->update([](OxeStatus& s) { s.crossfading = true; });
  const auto end_crossfading = [](OxeStatus& s) { s.crossfading = false; };
  // The current track plays on while the incoming one opens; a failure leaves it playing.
  if (!current_) {
    stop_sink();
    record_error({.message = "Crossfade sin pista activa"});
    status_->update(end_crossfading);
    return Then::Wait;
  }
  // A crossfade asked for now replaces the track handed ahead.
  drop_next();
  auto opened = open_buffer(BuildSourceRequest{.path = m.path,
                                               .preset = m.preset,
                                               .start_secs = m.start_secs,
                                               .gain_linear = m.gain_linear,
                                               .sound_profile = m.sound_profile},
                            "decoder_crossfade", end_crossfading);
  if (!opened) return opened.error();
  std::unique_ptr<DecodeAheadBuffer> incoming = std::move(*opened);
  const std::uint32_t fade_ms = bounded_crossfade_ms(m.fade_ms);
  bool started = false;
  if (chain_ && !chain_->ended()) {
    // Into the stream that plays: the fade begins with the next block, without a gap.
    chain_->collect();
    auto h = std::make_unique<ChainHandOver>(make_hand_over(*incoming, fade_ms, true));
    started = chain_->offer(h);
  }
  // Without an output the crossfade gives up rather than reopening one.
  const bool had_output = output_.has_value();
  if (!started && had_output) {
    stop_sink();
    started = start_sink(CrossfadeMixerSource::between(*current_, *incoming, fade_ms, source_hooks()), *incoming).has_value();
  }
  if (!started) {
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
  current_tag_ = m.tag;
  end_reported_ = false;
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
    s.current_tag = tag_or_none(m.tag);
    ++s.track_serial;
  });
  return Then::AfterPass;
}

Then AudioThread::handle(OxeCommand::QueueNext& m) {
  // Meant to follow another track than the one now playing: the player is about to say again.
  if (!m.after_tag.empty() && m.after_tag != current_tag_) return Then::AfterPass;
  drop_next();
  if (m.path.empty() || !current_ || !check_oxe_format(m.path)) return Then::AfterPass;
  // A track that cannot be opened is not handed ahead: it fails, and is recorded, when it is played.
  auto built = build_oxe_source(BuildSourceRequest{.path = m.path,
                                                   .preset = m.preset,
                                                   .start_secs = m.start_secs,
                                                   .gain_linear = m.gain_linear,
                                                   .sound_profile = m.sound_profile},
                                buffer_env());
  if (!built) return Then::AfterPass;
  next_ = Upcoming{.buffer = std::move(*built),
                   .path = m.path,
                   .tag = m.tag,
                   .preset = m.preset,
                   .gain = sanitize_gain(m.gain_linear),
                   .fade_ms = m.fade_ms,
                   .offered = false};
  current_->shared()->end_frame.store(m.end_secs ? frame_at(current_->sample_rate(), *m.end_secs) : UINT64_MAX);
  offer_next();
  status_->update([&](OxeStatus& s) { s.next_tag = m.tag; });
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
  settle_chain();
  watch_device();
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
  // Once decoding has reached the end of the file, its length is known to the frame.
  double length = current_->duration_secs();
  if (current_->done() && current_->sample_rate() > 0) {
    const SampleRing& ring = current_->ring();
    const auto frames = ring.position_frame() + ring.count() / std::max<std::size_t>(ring.channels(), 1);
    length = static_cast<double>(frames) / current_->sample_rate();
  }
  // A track handed ahead takes over in the same block: the current one has not ended for the listener.
  const bool follows = next_ && next_->offered;
  const TrackEnd end = end_of_track(current_->drained() && !follows, position, length);
  const bool ended = end.ended;
  if (ended) end_reported_ = true;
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
    // Wall time: the channel's wait cannot follow a test's manual clock, so the pass also runs on
    // every wake-up and decides with the thread's own clock.
    const auto wall = std::chrono::steady_clock::now();
    if (busy()) {
      idle_since_.reset();
      got = receiver.recv_until(wall + options_.refresh_interval, message);
    } else if (output_) {
      // Nothing to play: after a while the device is let go, so that it can rest (and a device
      // without a clock of its own is not fed silence as fast as it takes it).
      const SteadyTime now = clock_.steady();
      if (!idle_since_) idle_since_ = now;
      if (now - *idle_since_ >= options_.output_idle_close) {
        stop_sink();
        output_.reset();
        idle_since_.reset();
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.output_idle_close - (now - *idle_since_));
      got = receiver.recv_until(wall + std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(500)), message);
    } else {
      idle_since_.reset();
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
