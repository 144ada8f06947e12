/*
 * Mixes the queued sources of several sinks into one interleaved float block per Mixer::render
 * call. Each sink plays its sources in order through its own SourceConverter, which matches speed,
 * rate and channel layout and adds onto the block, so the block is zeroed before the first sink.
 * Control threads reach the render through atomics: appended publishes sources, current shows how
 * far playback has come, and stopped, paused and skips carry requests. A detached sink is set
 * aside while a render is in progress.
 */
#include "mixer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace vornix {

namespace {

// Zero, negative, infinite and NaN speeds become 1.0, which keeps the rate computed in produce()
// finite and positive.
float sanitize_speed(float s) { return std::isfinite(s) && s > 0.0f ? s : 1.0f; }

} // namespace

// ---------------------------------------------------------------------------------------------

SourceConverter::SourceConverter() : in_(kInFrames * kMaxSourceChannels + kMaxSourceChannels, 0.0f) {}

void SourceConverter::reset(const ChannelMix& mix, std::uint32_t in_rate, const DeviceConfig& device) {
  mix_ = &mix;
  in_ch_ = std::clamp<std::uint16_t>(mix.in_channels(), 1, kMaxSourceChannels);
  in_rate_ = std::max<std::uint32_t>(in_rate, 1);
  device_ = device;
  in_frames_ = 0;
  in_pos_ = 0;
  partial_ = 0;
  source_ended_ = false;
  frac_ = 0.0;
  primed_ = 0;
}

// Called once the whole frames in in_ are used up, because the new pull overwrites them. False
// means that no whole frame came, through an underrun or the end of the source; source_ended_
// tells which.
bool SourceConverter::fill(SampleSource& source) {
  if (source_ended_) return false;
  // Keep an incomplete frame at the front and pull whole frames behind it.
  if (partial_ > 0) std::memmove(in_.data(), in_.data() + in_frames_ * in_ch_, sizeof(float) * partial_);
  in_frames_ = 0;
  in_pos_ = 0;
  const std::size_t room = kInFrames * in_ch_ - partial_;
  const PullResult r = source.pull(std::span<float>(in_.data() + partial_, room));
  const std::size_t total = partial_ + std::min(r.samples, room);
  in_frames_ = total / in_ch_;
  // With two channels, a first pull of 7 samples gives 3 frames and leaves 1 sample, which the
  // next fill moves to the front and completes.
  partial_ = total % in_ch_;
  if (r.ended) source_ended_ = true;
  return in_frames_ > 0;
}

std::size_t SourceConverter::produce(SampleSource& source, float* out, std::size_t frames, float volume, float speed,
                                     bool& ended) {
  ended = false;
  const std::uint16_t out_ch = device_.channels;
  // The sink's speed changes the rate the source is taken at.
  const double eff_rate = std::min(static_cast<double>(in_rate_) * speed, 4294967295.0);
  const auto in_rate = static_cast<std::uint32_t>(eff_rate);
  const bool passthrough = in_rate == device_.sample_rate;
  std::size_t done = 0;
  if (passthrough) {
    while (done < frames) {
      if (in_pos_ == in_frames_ && !fill(source)) {
        ended = source_ended_;
        break;
      }
      const std::size_t n = std::min(frames - done, in_frames_ - in_pos_);
      for (std::size_t i = 0; i < n; ++i) {
        const float* in = in_.data() + (in_pos_ + i) * in_ch_;
        float* o = out + (done + i) * out_ch;
        if (in_ch_ == out_ch) {
          for (std::uint16_t c = 0; c < out_ch; ++c) o[c] += in[c] * volume;
        } else {
          mix_->apply(in, mixed_.data());
          for (std::uint16_t c = 0; c < out_ch; ++c) o[c] += mixed_[c] * volume;
        }
      }
      in_pos_ += n;
      done += n;
    }
    return done;
  }
  // Source frames advanced per output frame: 44100 Hz into 48000 Hz gives 0.91875, while 96000 Hz
  // gives 2.0 and makes the loop below load two frames for each one written.
  const double step = static_cast<double>(std::max<std::uint32_t>(in_rate, 1)) / device_.sample_rate;
  auto load_next = [&](std::array<float, kMaxSourceChannels>& into) {
    if (in_pos_ == in_frames_ && !fill(source)) return false;
    std::memcpy(into.data(), in_.data() + in_pos_ * in_ch_, sizeof(float) * in_ch_);
    ++in_pos_;
    return true;
  };
  while (done < frames) {
    while (primed_ < 2) {
      if (!load_next(primed_ == 0 ? prev_ : cur_)) {
        ended = source_ended_;
        return done;
      }
      ++primed_;
    }
    while (frac_ >= 1.0) {
      prev_ = cur_;
      if (!load_next(cur_)) {
        // cur_ has already moved into prev_, so one frame is held and the step counts as taken. A
        // frac_ of 1.25 becomes 0.25, and the next call loads cur_ and carries on from that
        // position.
        primed_ = 1;
        frac_ -= 1.0;
        ended = source_ended_;
        return done;
      }
      frac_ -= 1.0;
    }
    std::array<float, kMaxSourceChannels> frame{};
    const auto t = static_cast<float>(frac_);
    for (std::uint16_t c = 0; c < in_ch_; ++c) frame[c] = prev_[c] + (cur_[c] - prev_[c]) * t;
    mix_->apply(frame.data(), mixed_.data());
    float* o = out + done * out_ch;
    for (std::uint16_t c = 0; c < out_ch; ++c) o[c] += mixed_[c] * volume;
    ++done;
    frac_ += step;
  }
  return done;
}

// ---------------------------------------------------------------------------------------------

void SinkCore::render_add(std::span<float> out, const DeviceConfig& device,
                          std::chrono::steady_clock::time_point deadline) {
  const std::uint16_t ch = device.channels;
  const std::size_t frames = out.size() / ch;
  const std::uint32_t skips_now = skips.load(std::memory_order_acquire);
  // The difference is the number of skips since this sink last rendered. With 3 sources appended
  // and current at 1, five skips stop at 3; the surplus is forgotten and does not touch sources
  // appended later.
  if (skips_now != skips_seen) {
    const std::size_t n = appended.load(std::memory_order_acquire);
    const std::size_t cur = current.load(std::memory_order_relaxed);
    current.store(std::min(n, cur + (skips_now - skips_seen)), std::memory_order_release);
    skips_seen = skips_now;
  }
  const float vol = volume.load(std::memory_order_relaxed);
  const float spd = sanitize_speed(speed.load(std::memory_order_relaxed));
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t idx = current.load(std::memory_order_relaxed);
    if (idx >= appended.load(std::memory_order_acquire)) break;
    SampleSource& src = *sources[idx];
    // A source keeps its index for the sink's life, so a changed index means a new source, and the
    // converter must drop the frames held from the old one.
    if (converter_for != idx) {
      converter.reset(mixes[idx], src.sample_rate(), device);
      converter_for = idx;
    }
    bool ended = false;
    const std::size_t got = converter.produce(src, out.data() + done * ch, frames - done, vol, spd, ended);
    done += got;
    if (ended) {
      current.store(idx + 1, std::memory_order_release);
      continue;
    }
    if (got == 0) {
      // Underrun. A real-time stream plays silence; a virtual driver may give the source time.
      if (deadline == std::chrono::steady_clock::time_point{} || std::chrono::steady_clock::now() >= deadline) break;
      if (stopped.load(std::memory_order_relaxed) || paused.load(std::memory_order_relaxed)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  frames_played.fetch_add(done, std::memory_order_relaxed);
}

bool SinkCore::would_play() const {
  return !stopped.load() && !paused.load() && current.load() < appended.load();
}

// ---------------------------------------------------------------------------------------------

Mixer::Mixer(DeviceConfig device) : device_(device) {
  // render_add() divides by the channel count and produce() by the sample rate, so neither may
  // stay zero.
  if (device_.channels == 0) device_.channels = 2;
  if (device_.sample_rate == 0) device_.sample_rate = 48000;
}

Mixer::~Mixer() = default;

void Mixer::render(std::span<float> out, std::chrono::nanoseconds wait) noexcept {
  // Raised before a slot is read, while detach() clears the slot before it reads this flag. Both
  // use sequentially consistent order, so either the render finds the slot empty or detach() sees
  // the render running.
  in_render_.store(true);
  std::fill(out.begin(), out.end(), 0.0f);
  // One deadline serves the whole block, so the waits of several starved sinks do not add up. The
  // zero time point means no waiting.
  const auto deadline =
      wait.count() > 0 ? std::chrono::steady_clock::now() + wait : std::chrono::steady_clock::time_point{};
  for (auto& slot : slots_) {
    SinkCore* core = slot.load();
    if (core == nullptr || core->stopped.load(std::memory_order_relaxed) ||
        core->paused.load(std::memory_order_relaxed))
      continue;
    core->render_add(out, device_, deadline);
  }
  float peak = 0.0f;
  for (float s : out) peak = std::max(peak, std::fabs(s));
  peak_.store(peak, std::memory_order_relaxed);
  renders_.fetch_add(1);
  in_render_.store(false);
}

bool Mixer::playing() const noexcept {
  for (const auto& slot : slots_) {
    const SinkCore* core = slot.load();
    if (core != nullptr && core->would_play()) return true;
  }
  return false;
}

Status Mixer::attach(const std::shared_ptr<SinkCore>& core) {
  std::unique_lock lock(control_);
  collect_retired(lock);
  for (auto& slot : slots_) {
    if (slot.load() == nullptr) {
      owned_.push_back(core);
      slot.store(core.get());
      return {};
    }
  }
  return fail("demasiados sinks en la salida");
}

void Mixer::detach(SinkCore* core) {
  std::unique_lock lock(control_);
  for (auto& slot : slots_) {
    if (slot.load() == core) slot.store(nullptr);
  }
  auto it = std::find_if(owned_.begin(), owned_.end(), [&](const auto& p) { return p.get() == core; });
  if (it == owned_.end()) return;
  // A render that started before the slot was cleared may still read the sink: keep it until
  // that render is over.
  if (in_render_.load()) retired_.push_back({std::move(*it), renders_.load()});
  owned_.erase(it);
  collect_retired(lock);
}

// The caller must hold control_. A sink retired at count 41 during a render is released once the
// count reaches 42 or no render is running; this is checked only when a sink is attached or
// detached.
void Mixer::collect_retired(std::unique_lock<std::mutex>&) {
  const bool rendering = in_render_.load();
  const std::uint64_t now = renders_.load();
  std::erase_if(retired_, [&](const Retired& r) { return !rendering || now > r.renders_at; });
}

} // namespace vornix
