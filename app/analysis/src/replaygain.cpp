#include "vornix/analysis/replaygain.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/library/precompute.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Files being rewritten now; a second writer of the same file waits for the first.
class FileWriters {
public:
  class Hold {
  public:
    Hold(FileWriters& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.busy_.erase(key_);
      }
      owner_.freed_.notify_all();
    }

  private:
    FileWriters& owner_;
    std::string key_;
  };

  Hold acquire(std::string key) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !busy_.contains(key); });
    busy_.insert(key);
    return Hold(*this, std::move(key));
  }

private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

FileWriters& file_writers() {
  static FileWriters writers;
  return writers;
}

// The stream lines of an input as ffmpeg describes it ("Stream #0:0: Audio: flac, 44100 Hz, …"): a
// stream copy that kept every stream describes them the same way.
std::vector<std::string> stream_lines(const fs::path& file) {
  const auto listing = describe_audio_input(file);
  std::vector<std::string> lines;
  for (std::size_t at = listing.text.find("Stream #"); at != std::string::npos; at = listing.text.find("Stream #", at + 1))
    lines.push_back(listing.text.substr(at, listing.text.find('\n', at) - at));
  return lines;
}

ReplayGainWrite write_one(const SidecarLookup& lookup, const fs::path& audio, const AlbumTrackGain& track, double album_peak,
                          double album_gain_db) {
  std::error_code ec;
  if (!fs::is_regular_file(audio, ec)) return ReplayGainWrite::Skipped;
  const auto audio_text = analysis_path_text(audio);
  if (!audio_text) return ReplayGainWrite::Skipped;
  const fs::path temporary = replaygain_temporary_path(audio, uuid_v4());
  const auto temporary_text = analysis_path_text(temporary);
  if (!temporary_text) return ReplayGainWrite::Skipped;

  const auto hold = file_writers().acquire(fs::weakly_canonical(audio, ec).native());
  const auto run = run_ffmpeg_long(lookup, replaygain_write_args(*audio_text, *temporary_text, track, album_gain_db, album_peak));
  // The copy takes the file's place only when ffmpeg said it finished and every stream made it across.
  bool good = run && run->success && fs::is_regular_file(temporary, ec);
  if (good) {
    const auto source = stream_lines(audio);
    good = !source.empty() && stream_lines(temporary) == source;
  }
  if (good && rename_with_retry(temporary, audio)) return ReplayGainWrite::Written;
  fs::remove(temporary, ec);
  return ReplayGainWrite::Failed;
}

} // namespace

Result<AlbumReplayGain> update_album_replaygain(Database& db, std::string_view artist, std::string_view album) {
  const auto rows = TRY(list_album_loudness(db, artist, album));
  AlbumReplayGain out;
  if (rows.empty()) return out;
  double loudest = -std::numeric_limits<double>::infinity();
  double peak = 0;
  for (const auto& r : rows) {
    loudest = std::max(loudest, r.lufs);
    peak = std::max(peak, r.peak);
  }
  out.album_lufs = loudest;
  out.album_peak = std::max(peak, kSmallestPeak);
  out.album_gain_db = kReplayGainReference - loudest;
  for (const auto& r : rows) {
    TRY(update_track_replaygain(db, r.id,
                                ReplayGainFigures{.lufs = r.lufs,
                                                  .track_peak = std::max(r.peak, kSmallestPeak),
                                                  .track_gain_db = kReplayGainReference - r.lufs,
                                                  .album_lufs = out.album_lufs,
                                                  .album_peak = out.album_peak,
                                                  .album_gain_db = out.album_gain_db}));
  }
  for (const auto& t : TRY(get_album_tracks(db, artist, album))) {
    if (!t.replaygain_lufs) continue;
    out.tracks.push_back(AlbumTrackGain{.file_path = t.file_path,
                                        .lufs = *t.replaygain_lufs,
                                        .peak = t.replaygain_track_peak ? std::max(*t.replaygain_track_peak, kSmallestPeak) : 1.0,
                                        .gain_db = kReplayGainReference - *t.replaygain_lufs});
  }
  return out;
}

std::string format_replaygain_gain(double gain_db) {
  std::string text = fmt::format("{:+.2f} dB", gain_db);
  if (text.starts_with("-0.00")) text[0] = '+'; // a gain that rounds to zero is written +0.00
  return text;
}

std::string format_replaygain_peak(double peak) { return fmt::format("{:.6f}", peak); }

fs::path replaygain_temporary_path(const fs::path& audio, std::string_view unique) {
  return audio.parent_path() / ("." + audio.stem().native() + ".rg-" + std::string(unique) + audio.extension().native());
}

std::vector<std::string> replaygain_write_args(std::string_view audio_text, std::string_view output_text,
                                               const AlbumTrackGain& track, double album_gain_db, double album_peak) {
  return {"-hide_banner",
          "-y",
          "-nostdin",
          "-protocol_whitelist",
          "file",
          "-i",
          "file:" + std::string(audio_text),
          "-map",
          "0",
          "-c",
          "copy",
          "-metadata",
          "REPLAYGAIN_TRACK_GAIN=" + format_replaygain_gain(track.gain_db),
          "-metadata",
          "REPLAYGAIN_TRACK_PEAK=" + format_replaygain_peak(track.peak),
          "-metadata",
          "REPLAYGAIN_ALBUM_GAIN=" + format_replaygain_gain(album_gain_db),
          "-metadata",
          "REPLAYGAIN_ALBUM_PEAK=" + format_replaygain_peak(album_peak),
          "-metadata",
          "REPLAYGAIN_REFERENCE_LOUDNESS=-18.00 LUFS",
          "file:" + std::string(output_text)};
}

std::vector<ReplayGainWrite> write_replaygain_tags(const SidecarLookup& lookup, const fs::path& music_root,
                                                   const std::vector<AlbumTrackGain>& tracks, double /*album_lufs*/,
                                                   double album_peak, double album_gain_db) {
  std::vector<ReplayGainWrite> out;
  out.reserve(tracks.size());
  for (const auto& t : tracks)
    out.push_back(write_one(lookup, resolve_track_file(music_root, t.file_path), t, album_peak, album_gain_db));
  return out;
}

} // namespace vornix
