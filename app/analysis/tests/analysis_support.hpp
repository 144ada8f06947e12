#pragma once
// A fake ffmpeg for the report readers' edge cases, a real library database, and tags read back
// with ffprobe.

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "vornix/analysis/signal_meters.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/precompute.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::testing {

// An ffmpeg that appends its arguments (one per line, then "--") to `calls.log`, prints `report` on
// standard error and exits with `exit_code`; found only through `lookup`.
struct FakeFfmpeg {
  explicit FakeFfmpeg(const std::string& report, int exit_code = 0, const std::string& extra_shell = {}) {
    std::filesystem::create_directories(dir / "bin");
    write_file(dir / "report.txt", report);
    const auto script = dir / "bin" / "ffmpeg";
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (dir / "calls.log").string() +
                           "'; done\necho -- >> '" + (dir / "calls.log").string() + "'\n" + extra_shell + "\ncat '" +
                           (dir / "report.txt").string() + "' >&2\nexit " + std::to_string(exit_code) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    lookup.binaries_dir = dir / "bin";
    lookup.search_path = "/usr/bin:/bin";
  }
  // How many times it ran.
  [[nodiscard]] int runs() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir / "calls.log", ec)) return 0;
    const auto log = read_file(dir / "calls.log");
    int n = 0;
    for (std::size_t at = log.find("--\n"); at != std::string::npos; at = log.find("--\n", at + 1))
      if (at == 0 || log[at - 1] == '\n') ++n;
    return n;
  }

  TempDir dir;
  SidecarLookup lookup;
};

struct AnalysisLibrary {
  AnalysisLibrary() {
    auto opened = open_database(dir / "vornix.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    db = share_database(std::move(*opened));
  }

  Track add(std::string id, std::string artist, std::string album, const std::filesystem::path& file) {
    Track t;
    t.id = std::move(id);
    t.title = "Title " + t.id;
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.file_path = file.string();
    t.created_at = "2026-01-01T00:00:00Z";
    auto locked = db->lock();
    auto stored = upsert_track(**locked, t);
    EXPECT_TRUE(stored) << stored.error().to_string();
    return t;
  }

  // The store keeps analysis columns out of an insert; they are set as an analysis would.
  void set_loudness(std::string_view id, std::optional<double> lufs, std::optional<double> peak) {
    auto locked = db->lock();
    ASSERT_TRUE((*locked)->writer.execute("UPDATE tracks SET replaygain_lufs = ?1, replaygain_track_peak = ?2 WHERE id = ?3",
                                          lufs, peak, id));
  }

  // A measurement stored as the analysis stores one: these gated blocks, the loudness they give, the peak.
  void measure(std::string_view id, const std::vector<double>& blocks, std::optional<double> peak) {
    auto locked = db->lock();
    auto stored = store_track_analysis(
        **locked, id, TrackAnalysis{.lufs = gated_loudness(blocks), .peak = peak, .measured = true, .loudness_blocks = blocks},
        std::nullopt);
    ASSERT_TRUE(stored) << stored.error().to_string();
  }

  Track get(std::string_view id) {
    auto locked = db->lock();
    auto t = get_track_by_id(**locked, id);
    if (!t || !*t) throw std::runtime_error("track not stored");
    return **t;
  }

  TempDir dir;
  SharedDatabase db;
};

} // namespace vornix::testing
