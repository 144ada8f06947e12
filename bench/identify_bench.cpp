// Identifying a track three ways: answered from its stored identification, matched against the
// library's own fingerprints (with the stored fingerprint, and with a fresh 20 s fpcalc run), and
// asked of the AcoustID service (its stand-in on 127.0.0.1, with the 120 s fingerprint and its
// plain twin). Real fpcalc and ffmpeg on generated files; real SQLite.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_util.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/music_id/engine.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/http_stand_in.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

constexpr std::string_view kReply =
    R"({"status":"ok","results":[{"score":0.95,"recordings":[{"id":"mb-42","title":"Noise Song","duration":30,)"
    R"("artists":[{"name":"Noise Artist"}],"releasegroups":[{"title":"Noise LP"}]}]}]})";

// The path is kept relative to the music directory, which is handed to identify_track separately.
Track track(std::string id, std::string title, std::string artist, std::string file, double secs) {
  Track t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.file_path = std::move(file);
  t.duration_secs = secs;
  t.created_at = "2024-01-01T00:00:00Z";
  return t;
}

} // namespace

int main(int argc, char** argv) {
  program = "identify_bench";
  // Scales every measurement: the default of 10 gives 10 runs for each fpcalc path, 50 for the
  // stored fingerprint and 500 for cache hits.
  const int runs = argc > 1 ? std::stoi(argv[1]) : 10;
  // The process id keeps two benches running at once out of each other's files.
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-identify-bench-{}", ::getpid());
  const fs::path music = dir / "music";
  fs::create_directories(music);
  // Seed 5 makes orig and copy the same noise in two encodings, so copy can match orig in the
  // library; remote has seed 9, so it has no twin there and must go to the service.
  testing::make_audio(music / "orig.flac", "anoisesrc=seed=5:duration=60:color=pink", {"-ac", "2"});
  testing::make_audio(music / "copy.mp3", "anoisesrc=seed=5:duration=60:color=pink", {"-ac", "2", "-b:a", "192k"});
  testing::make_audio(music / "remote.flac", "anoisesrc=seed=9:duration=60:color=pink", {"-ac", "2"});

  testing::HttpStandIn service;
  service.route("POST", "/v2/lookup", testing::HttpResponse{.status = 200, .body = std::string(kReply)});
  IdentifyEnv env;
  env.settings.acoustid_base = service.url("");
  // Replaces the environment lookup: only the client key has a value and every other name reads as
  // unset, whatever the shell running the bench exports.
  env.settings.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == kAcoustIdClientEnv) return "benchkey";
    return std::nullopt;
  };

  auto db = share_database(must(open_database(dir / "vornix.db"), "open"));
  const auto witness_fp = fpcalc_fingerprint_text(env.programs, music / "orig.flac", "120");
  if (!witness_fp) {
    fmt::print(stderr, "identify_bench: fpcalc gave no fingerprint\n");
    return 2;
  }
  {
    // The guard ends with this block, so the database is free again before identify_track, which
    // gets db itself, is measured.
    auto g = must(db->lock(), "lock");
    must(upsert_track(*g, track("orig", "Pink Noise", "The Generators", "orig.flac", 60)), "orig");
    // Only orig starts with a fingerprint, as the witness the copy is matched against.
    must(set_track_acoustic_fingerprint(*g, "orig", *witness_fp), "orig fingerprint");
    must(upsert_track(*g, track("copy", "Track 01", "", "copy.mp3", 60)), "copy");
    must(upsert_track(*g, track("remote", "Track 02", "", "remote.flac", 60)), "remote");
  }

  // With force set, a stored identification is not used as the answer; the returned source lets
  // the caller check which path really answered.
  const auto identify = [&](std::string_view id, bool force) {
    auto r = must(identify_track(env, db, music, id, {.force = force, .interactive = true}), "identify");
    return r.source;
  };

  // Fresh identifications first, so that each later answer has something stored.
  std::string source;
  // Each run first clears the fingerprint and its bucket, or the second run onwards would reuse
  // what the first stored. The lock and this UPDATE are part of the measured time.
  const Figures local_fresh = measure(runs, [&] {
    {
      auto g = must(db->lock(), "lock");
      must(g->writer.execute("UPDATE tracks SET acoustic_fingerprint = NULL, fp_bucket = NULL WHERE id = 'copy'"), "clear");
    }
    source = identify("copy", true);
  });
  report("local match, 20 s fpcalc run", runs, local_fresh);
  // source holds the last run's answer only; a mismatch is reported on stderr while the figures
  // still stand.
  if (source != "local_library") fmt::print(stderr, "identify_bench: local match answered {}\n", source);
  // Nothing clears the fingerprint now, so the one left by the last fresh run is reused.
  const Figures local_stored = measure(runs * 5, [&] { source = identify("copy", true); });
  report("local match, stored fingerprint", runs * 5, local_stored);

  const Figures remote = measure(runs, [&] { source = identify("remote", true); });
  report("AcoustID stand-in, 120 s fpcalc + plain run", runs, remote);
  if (source != "acoustid") fmt::print(stderr, "identify_bench: the service path answered {}\n", source);

  // Without force, the identification stored by the forced runs just above answers, so this must
  // come after them.
  const Figures cached = measure(runs * 50, [&] { source = identify("remote", false); });
  report("stored identification (cache hit)", runs * 50, cached);
  if (source != "cache") fmt::print(stderr, "identify_bench: the cache answered {}\n", source);

  fmt::print("RESULT identify_cache_hit_p50_ms={:.3f} ms\n", cached.p50);
  fmt::print("RESULT identify_local_match_stored_p50_ms={:.3f} ms\n", local_stored.p50);
  fmt::print("RESULT identify_local_match_fpcalc_p50_ms={:.1f} ms\n", local_fresh.p50);
  fmt::print("RESULT identify_acoustid_standin_p50_ms={:.1f} ms\n", remote.p50);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the figures are printed.
  fs::remove_all(dir, ec);
  return 0;
}
