#pragma once

// The orchestrator's test library: one track on a real database below a music root, the online sources
// at stand-ins on 127.0.0.1, the embedded tags given by the test, the events recorded.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "vornix/db/database.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/lyrics/lyrics.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::lyrics_testing {
namespace fs = std::filesystem;
using testing::HttpResponse;
using testing::HttpStandIn;

// A library of one track whose audio file lies below the music root under a relative path; the
// online sources at a stand-in; the embedded tags given by the test.
struct Lyrics {
  testing::TempDir dir;
  HttpStandIn lrclib;
  RecordingEventSink events;
  std::map<std::string, std::string> env;
  std::optional<std::string> embedded;
  LyricsServices services;
  Track track;

  Lyrics() {
    auto opened = open_database(dir / "vornix.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    services.db = share_database(std::move(*opened));
    services.music_root = dir / "Música";
    services.events = &events;
    services.settings = read_lyrics_settings([this](std::string_view name) -> std::optional<std::string> {
      if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
      return std::nullopt;
    });
    services.settings.lrclib_base = lrclib.url("");
    services.settings.genius_base = services.settings.ovh_base = services.settings.musixmatch_base = "http://127.0.0.1:1";
    services.settings.retry_pause = std::chrono::milliseconds(0);
    services.programs = SidecarLookup{.binaries_dir = {}, .search_path = ""};
    services.probe = [this](const fs::path&) {
      EmbeddedTags t;
      t.lyrics = embedded;
      return t;
    };
    lrclib.route("GET", "/api/get", HttpResponse{404, {}, "{}"});
    lrclib.route("GET", "/api/search", HttpResponse{200, {}, "[]"});
    fs::create_directories(dir / "Música" / "Ana");
    std::ofstream(dir / "Música" / "Ana" / "luz.flac") << "audio";
    track.id = "t1";
    track.title = "Luz de luna";
    track.artist = "Ana Torres";
    track.album = "Mareas";
    track.duration_secs = 60;
    track.file_path = "Ana/luz.flac";
    track.created_at = "2026-01-01T00:00:00Z";
    auto db = services.db->lock();
    EXPECT_TRUE(upsert_track(**db, track));
  }
  fs::path sidecar() const { return dir / "Música" / "Ana" / "luz.lrc"; }
  std::optional<TrackLyrics> stored() {
    auto db = services.db->lock();
    return *read_track_lyrics_row(**db, "t1");
  }
  std::size_t lrclib_requests() const { return lrclib.requests().size(); }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events.events()) out.emplace_back(std::move(e.name), std::move(e.payload));
    return out;
  }
};

} // namespace vornix::lyrics_testing
