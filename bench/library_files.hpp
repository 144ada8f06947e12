#pragma once

// Real files under a synthetic library: hard links of four generated 6-second MP3 files, spread over folders.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "vornix/db/database.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix::bench {

// Four tones made by ffmpeg in `dir`.
inline std::vector<std::filesystem::path> make_source_files(const std::filesystem::path& dir) {
  const auto lookup = SidecarLookup::for_this_process();
  std::vector<std::filesystem::path> sources;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 4; ++i) {
    sources.push_back(dir / fmt::format("source{}.mp3", i));
    const std::vector<std::string> args{"-v",
                                        "error",
                                        "-y",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        fmt::format("sine=frequency={}:sample_rate=44100:duration=6", 220 * (i + 1)),
                                        sources.back().string()};
    if (auto made = run_ffmpeg_long(lookup, args); !made || !made->success)
      must(Status(fail("ffmpeg fixture failed")), "fixture");
  }
  return sources;
}

// Every track's file becomes a hard link of a source under `root`, track i in folder i % folders.
inline void lay_out_files(const std::shared_ptr<AppState>& state, const std::filesystem::path& root,
                          const std::vector<std::filesystem::path>& sources, std::uint64_t folders) {
  auto db = must(lock_db(state->db), "lock");
  std::vector<std::string> ids;
  {
    auto st = must(db->writer.prepare("SELECT id FROM tracks ORDER BY rowid"), "ids");
    while (must(st.step(), "step")) ids.push_back(*st.text(0));
  }
  const auto start = std::chrono::steady_clock::now();
  must(db->writer.execute_batch("BEGIN"), "begin");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto folder = root / fmt::format("artist{:04}", i % folders);
    if (i < folders) std::filesystem::create_directories(folder);
    const auto file = folder / fmt::format("track{}.mp3", i);
    std::filesystem::create_hard_link(sources[i % sources.size()], file);
    must(db->writer.execute("UPDATE tracks SET file_path = ?1, file_missing = 0 WHERE id = ?2", file.string(), ids[i]), "path");
  }
  must(db->writer.execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"), "commit");
  fmt::print("laid out {} files in {} folders in {:.0f} ms\n", ids.size(), folders, ms_since(start));
}

// A folder of `count` new files (hard links of the sources) in artist and album folders, for an import.
inline void make_import_folder(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& sources,
                               std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto album = folder / fmt::format("Artist {:03}", i % 100) / fmt::format("Album {:02}", i % 7);
    if (i < 700) std::filesystem::create_directories(album);
    std::filesystem::create_hard_link(sources[i % sources.size()], album / fmt::format("Track {:05}.mp3", i));
  }
}

} // namespace vornix::bench
