// Time to first lyrics and the sync engine. A stored answer (the cache hit, held to the library page's
// 12 ms), an LRCLIB /api/get hit and a full miss chain on stand-ins on 127.0.0.1, each beside curl on the
// same request (the transport floor); a video's YouTube resolution with one source slower than its share,
// beside curl on the same four requests at once; then a 5-minute track's automatic synchronisation of 80 plain
// lines, the validator, and the kro engine on an 80-line LRC and a 400-word enhanced LRC. Real SQLite.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_util.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/lyrics/autosync.hpp"
#include "vornix/lyrics/kro.hpp"
#include "vornix/lyrics/lyrics.hpp"
#include "vornix/lyrics/validator.hpp"
#include "vornix/lyrics/youtube_resolve.hpp"
#include "vornix/testing/http_stand_in.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

constexpr double kDuration = 300;

std::string stamp(double t) {
  const int cs = static_cast<int>(t * 100 + 0.5);
  return fmt::format("[{:02}:{:02}.{:02}]", cs / 6000, (cs / 100) % 60, cs % 100);
}

std::string plain_80() {
  std::string out;
  for (int i = 0; i < 80; ++i)
    out += fmt::format("Línea número {} de la canción que suena{}\n", i + 1, i % 3 ? "" : " un poco más larga");
  return out;
}

std::string lrc_80() {
  std::string out;
  for (int i = 0; i < 80; ++i) out += stamp(4 + i * 3.5) + fmt::format("Línea número {} de la canción\n", i + 1);
  return out;
}

// 80 lines of five timed words each.
std::string enhanced_400() {
  std::string out;
  for (int i = 0; i < 80; ++i) {
    const double t = 4 + i * 3.5;
    out += stamp(t);
    for (int w = 0; w < 5; ++w) out += fmt::format("<{}>palabra{} ", stamp(t + w * 0.6).substr(1, 8), w);
    out += "\n";
  }
  return out;
}

// LRCLIB knows Ana Torres's song and nobody else's.
Track track(std::string id, std::string artist) {
  Track t;
  t.id = id;
  t.title = "Luz de luna";
  t.artist = std::move(artist);
  t.album = "Mareas";
  t.duration_secs = 200;
  t.file_path = "Ana/" + id + ".flac";
  t.created_at = "2026-01-01T00:00:00Z";
  return t;
}

// curl on the same request: the transport's own floor.
// Twenty lines from 5 s to 185 s, escaped for a JSON text.
std::string timed_json() {
  std::string out;
  for (int i = 0; i < 20; ++i) out += stamp(5 + i * 9.5) + fmt::format("Verso {}\\n", i + 1);
  return out;
}

Figures curl_floor(int runs, const std::string& url) {
  const std::string command = fmt::format("curl -s -o /dev/null '{}'", url);
  return measure(runs, [&] { (void)std::system(command.c_str()); });
}

// curl on each source's first request, all four at once as the resolution asks them; each held to the
// resolution's per-source deadline.
Figures curl_all_at_once(int runs, const std::vector<std::string>& urls) {
  std::string command;
  for (const auto& url : urls) command += fmt::format("curl -s --max-time 2.2 -o /dev/null '{}' & ", url);
  command += "wait";
  return measure(runs, [&] { (void)std::system(command.c_str()); });
}

} // namespace

int main(int argc, char** argv) {
  program = "lyrics_bench";
  const int runs = argc > 1 ? std::stoi(argv[1]) : 40;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-lyrics-bench-{}", ::getpid());
  fs::create_directories(dir / "music" / "Ana");

  const std::string synced_body = R"({"trackName":"Luz de luna","artistName":"Ana Torres","duration":200,"syncedLyrics":")" +
                                  timed_json() + R"("})";
  testing::HttpStandIn lrclib;
  lrclib.route("GET", "/api/get", [&](const testing::HttpRequest& r) {
    if (r.target.find("Ana") == std::string::npos)
      return testing::HttpResponse{404, {}, R"({"code":404,"name":"TrackNotFound","message":"Failed to find specified track"})"};
    return testing::HttpResponse{200, {}, synced_body};
  });
  lrclib.route("GET", "/api/search", testing::HttpResponse{200, {}, "[]"});
  testing::HttpStandIn others;
  others.route("GET", "/api/search/multi", testing::HttpResponse{200, {}, R"({"response":{"sections":[]}})"});

  LyricsServices s;
  s.db = share_database(must(open_database(dir / "vornix.db"), "open"));
  s.music_root = dir / "music";
  s.settings = read_lyrics_settings([](std::string_view) { return std::nullopt; });
  s.settings.lrclib_base = lrclib.url("");
  s.settings.genius_base = s.settings.ovh_base = s.settings.musixmatch_base = others.url("");
  s.settings.retry_pause = std::chrono::milliseconds(0);
  s.programs = SidecarLookup{.binaries_dir = {}, .search_path = ""};
  s.probe = [](const fs::path&) { return EmbeddedTags{}; };

  const int tracks = runs * 2 + 2;
  {
    auto g = must(s.db->lock(), "lock");
    for (int i = 0; i < tracks; ++i) must(upsert_track(*g, track(fmt::format("hit{}", i), "Ana Torres")), "track");
    for (int i = 0; i < runs; ++i) must(upsert_track(*g, track(fmt::format("miss{}", i), "Nadie Conocido")), "track");
  }

  // The LRCLIB hit: a fresh track each run (nothing stored, no sidecar).
  int next = 0;
  const Figures lrclib_hit = measure(runs, [&] {
    auto r = must(load_or_fetch_track_lyrics(s, fmt::format("hit{}", next++), false), "lrclib hit");
    if (r.source != "lrclib") {
      fmt::print(stderr, "lyrics_bench: LRCLIB hit gave {}\n", r.source);
      std::exit(3);
    }
  });
  // The cache hit: the stored rows of those tracks read back with their cues.
  next = 0;
  const Figures cache_hit = measure(runs, [&] {
    auto r = must(load_or_fetch_track_lyrics(s, fmt::format("hit{}", next++), false), "cache hit");
    if (r.source != "lrclib") std::exit(3);
  });
  next = 0;
  const Figures miss_chain = measure(runs, [&] {
    auto r = must(load_or_fetch_track_lyrics(s, fmt::format("miss{}", next++), false), "miss");
    if (r.source != "none") std::exit(3);
  });
  const Figures curl_get = curl_floor(runs,
                                      lrclib.url("/api/get?track_name=Luz%20de%20luna&artist_name=Ana%20Torres&duration=200"));

  // YouTube resolution: LRCLIB, lyrics.ovh and Musixmatch answer at once, Genius takes longer than its share.
  testing::HttpStandIn yt_lrclib, yt_genius, yt_ovh, yt_mxm;
  yt_lrclib.route("GET", "/api/get", testing::HttpResponse{200, {}, synced_body});
  yt_lrclib.route("GET", "/api/search", testing::HttpResponse{200, {}, "[]"});
  yt_genius.route("GET", "/api/search/multi", [](const testing::HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    return testing::HttpResponse{200, {}, R"({"response":{"sections":[]}})"};
  });
  yt_ovh.route("GET", "/v1/Ana%20Torres/Luz%20de%20luna",
               testing::HttpResponse{200, {}, R"({"lyrics":"la letra de lyrics ovh aqui"})"});
  yt_mxm.route("GET", "/ws/1.1/matcher.lyrics.get",
               testing::HttpResponse{200,
                                     {},
                                     R"({"message":{"body":{"lyrics":{"lyrics_body":"la letra de musixmatch aqui"}}}})"});
  LyricsSettings yt = read_lyrics_settings([](std::string_view name) -> std::optional<std::string> {
    if (name == kMusixmatchTokenEnv) return "clave";
    return std::nullopt;
  });
  yt.lrclib_base = yt_lrclib.url("");
  yt.genius_base = yt_genius.url("");
  yt.ovh_base = yt_ovh.url("");
  yt.musixmatch_base = yt_mxm.url("");
  yt.retry_pause = std::chrono::milliseconds(0);
  const Track video = track("video", "Ana Torres");
  // Each run waits out the slow source's deadline, so fewer runs.
  const int resolution_runs = std::max(3, runs / 5);
  const Figures resolution = measure(resolution_runs, [&] {
    auto got = resolve_youtube_lyrics(yt, std::nullopt, video);
    if (!got || got->first.source != "lrclib") {
      fmt::print(stderr, "lyrics_bench: the resolution gave {}\n", got ? got->first.source : "nothing");
      std::exit(3);
    }
  });
  std::vector<std::string> first_requests;
  for (const auto* server : {&yt_lrclib, &yt_genius, &yt_ovh, &yt_mxm}) {
    const auto seen = server->requests();
    if (!seen.empty()) first_requests.push_back(server->url(seen.front().target));
  }
  const Figures curl_resolution = curl_all_at_once(resolution_runs, first_requests);

  const std::string plain = plain_80();
  const std::string lrc = lrc_80();
  const std::string enhanced = enhanced_400();
  const Figures autosync = measure(runs, [&] {
    if (!auto_sync_plain_lyrics(plain, kDuration, 0)) std::exit(3);
  });
  const Figures validator = measure(runs, [&] { (void)validate_synced_lyrics(lrc, kDuration, false); });
  const auto cues_of = [&](const std::string& text) {
    TrackLyrics r{.track_id = "b", .synced_lyrics = text, .source = "lrclib", .synced = true, .engine_version = "2"};
    build_lyric_cues(r, kDuration, 0);
    return r.cues.size();
  };
  const Figures kro_lines = measure(runs, [&] {
    if (parse_kro_lyrics(lrc).size() != 80 || cues_of(lrc) != 80) std::exit(3);
  });
  const Figures kro_words = measure(runs, [&] {
    if (parse_kro_lyrics(enhanced).size() != 80 || cues_of(enhanced) != 80) std::exit(3);
  });

  report("cache hit (stored row, cues)", runs, cache_hit, 12);
  report("LRCLIB /api/get hit (stand-in)", runs, lrclib_hit);
  report("full miss chain (stand-ins)", runs, miss_chain);
  report("curl, the same /api/get", runs, curl_get);
  report("YouTube resolution, one slow source (stand-ins)", resolution_runs, resolution);
  report("curl, the same four requests at once", resolution_runs, curl_resolution);
  report("auto-sync 80 lines, 5 min", runs, autosync);
  report("validator, 80-line LRC", runs, validator);
  report("kro parse + cues, 80-line LRC", runs, kro_lines);
  report("kro parse + cues, 400-word enhanced LRC", runs, kro_words);
  fs::remove_all(dir);

  fmt::print("RESULT lyrics_cache_hit_p95_ms={:.3f} ms\n", cache_hit.p95);
  fmt::print("RESULT lyrics_lrclib_hit_p95_ms={:.3f} ms\n", lrclib_hit.p95);
  fmt::print("RESULT auto_sync_5min_ms={:.3f} ms\n", autosync.p95);
  fmt::print("RESULT youtube_resolution_slow_source_p95_ms={:.3f} ms\n", resolution.p95);
  return 0;
}
