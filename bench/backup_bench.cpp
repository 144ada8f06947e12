// Full backups of a 10,000-track data folder (library with history and a live write-ahead log, vault and
// configuration files, pictures under `profile`), export and restore each in a child process, beside
// `zip -6 -r -X` and `unzip` of the same folder in the same run: wall time and peak RSS.
// `backup_bench --tracks N` scales the library (100,000 for the scaling run).
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "bench_util.hpp"
#include "vornix/backup/backup.hpp"
#include "vornix/base/time.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"

using namespace vornix;
namespace fs = std::filesystem;

namespace {

// The library stays open (its log unmerged) while the runs go on, as a running program keeps it.
Database build_data_folder(const fs::path& dir, int tracks) {
  fs::create_directories(dir / "profile/covers");
  auto db = bench::must(open_database(dir / "vornix.db"), "open library");
  // With automatic checkpoints off, the rows stay in the write-ahead log and are not merged into
  // the main file. The single transaction spares a commit for each row.
  bench::must(db.writer.execute_batch("PRAGMA wal_autocheckpoint=0; BEGIN"), "begin");
  // A fixed seed gives the same tracks and pictures in every run; only the session times move, as
  // they count back from now.
  std::mt19937_64 rng(7);
  for (int i = 0; i < tracks; ++i)
    bench::must(db.writer.execute("INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, bpm) "
                                  "VALUES (?1, ?2, ?3, ?4, 200, ?5, '2026-01-01T00:00:00+00:00', ?6)",
                                  fmt::format("t{:06}", i), fmt::format("Tema {}", i), fmt::format("Artista {}", i % 700),
                                  fmt::format("Álbum {}", i % 1500), fmt::format("/music/a{}/t{}.flac", i % 700, i),
                                  90.0 + static_cast<double>(i % 80)),
                "track");
  const auto now = std::chrono::system_clock::now();
  // Five sessions per track, so 50,000 for 10,000 tracks, spread over random tracks and the last
  // 500,000 minutes (about 347 days). Every third one is marked completed.
  for (int i = 0; i < tracks * 5; ++i)
    bench::must(
        db.writer.execute("INSERT INTO listen_sessions (track_id, started_at, duration_secs, completed) VALUES (?1, ?2, ?3, ?4)",
                          fmt::format("t{:06}", static_cast<int>(rng() % static_cast<unsigned>(tracks))),
                          rfc3339(now - std::chrono::minutes(rng() % 500'000)), 30.0 + static_cast<double>(i % 200),
                          i % 3 == 0 ? 1 : 0),
        "session");
  bench::must(db.writer.execute_batch("COMMIT"), "commit");
  // Both streams are temporaries, so the files are flushed and closed at the end of their
  // statements, before anything measures or archives the folder.
  std::ofstream(dir / "vornix_config.json") << config_to_text(default_config());
  std::ofstream(dir / "vault.json") << "{}";
  // One picture per 20 tracks, 40 KB of incompressible bytes each.
  std::string picture(40 * 1024, '\0');
  // 10,000 tracks give 500 pictures, about 20 MB in all; fewer than 20 tracks give none.
  for (int i = 0; i < tracks / 20; ++i) {
    for (char& c : picture) c = static_cast<char>(rng());
    std::ofstream(dir / fmt::format("profile/covers/c{}.jpg", i), std::ios::binary) << picture;
  }
  // Handed back open on purpose: SQLite merges and removes the log when the last connection
  // closes, and the folder would then no longer look like one in use.
  return db;
}

// Adds up regular files at any depth, the write-ahead log included; directories themselves count
// nothing.
std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

} // namespace

int main(int argc, char** argv) {
  bench::program = "backup_bench";
  int tracks = 10'000;
  // Stops one short of the end so that argv[i + 1] exists; a trailing --tracks without a number is
  // ignored, and the last of several wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--tracks") tracks = std::atoi(argv[i + 1]);
  // Whole thousands only: 100,000 becomes "100k" and 2,500 becomes "2k". The label is part of the
  // RESULT names, so runs of different sizes do not mix.
  const std::string label = tracks == 10'000 ? "10k" : fmt::format("{}k", tracks / 1000);

  char tmpl[] = "/tmp/backup-bench-XXXXXX";
  // mkdtemp writes the chosen name into tmpl, which is why that is an array and not a pointer to a
  // literal.
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path data = root / "data";
  // Has to live until the runs are over, since it holds the connection that keeps the log
  // unmerged.
  const Database library = build_data_folder(data, tracks);
  fmt::print("data folder: {} tracks, {:.1f} MB\n", tracks, static_cast<double>(folder_bytes(data)) / 1e6);

  // The child's exit code carries success or failure back, and its peak RSS is free of what
  // building the library used in this process.
  const auto exported = bench::run_in_child([&] {
    auto done = export_full_backup(data, root / "backup.zip", std::string("{}"));
    if (!done) fmt::print(stderr, "export: {}\n", done.error().to_string());
    return done ? 0 : 1;
  });
  // Runs inside the data folder on ".", so the names in the archive are relative. The archive goes
  // one level up, outside the folder being packed, and so cannot take itself in.
  const auto zipped = bench::run_program({"zip", "-q", "-6", "-r", "-X", (root / "zip.zip").string(), "."}, data.c_str());
  // Reads the archive the export has just made, so the order of these two runs is fixed.
  const auto restored = bench::run_in_child([&] {
    auto done = restore_full_backup(root / "restored", root / "backup.zip");
    if (!done) fmt::print(stderr, "restore: {}\n", done.error().to_string());
    return done ? 0 : 1;
  });
  fs::create_directories(root / "unzipped");
  const auto unzipped = bench::run_program({"unzip", "-q", (root / "zip.zip").string()}, (root / "unzipped").c_str());
  // unzip writes without flushing; the restore flushes before it moves anything in. The same unzip followed by one
  // flush of its file system is the like-for-like figure.
  fs::create_directories(root / "unzipped-synced");
  // The archive's path arrives as $0, the first argument after the script, so the shell never has
  // to parse it. The && skips the flush when unzip fails, and the failure becomes the exit code.
  const auto unzipped_synced = bench::run_program({"sh", "-c", "unzip -q \"$0\" && sync -f .", (root / "zip.zip").string()},
                                                  (root / "unzipped-synced").c_str());
  // The figures are printed only when all the runs ended with 0, since a time or a ratio from a
  // failed run would say nothing.
  for (const auto* run : {&exported, &zipped, &restored, &unzipped, &unzipped_synced})
    if (run->exit_code != 0) {
      fmt::print(stderr, "backup_bench: a run failed (exit {})\n", run->exit_code);
      return 2;
    }

  fmt::print("export   {:7.2f} s  peak RSS {:6.1f} MB   archive {:.1f} MB\n", exported.seconds, exported.peak_rss_mb,
             static_cast<double>(fs::file_size(root / "backup.zip")) / 1e6);
  fmt::print("zip -6   {:7.2f} s  peak RSS {:6.1f} MB   archive {:.1f} MB\n", zipped.seconds, zipped.peak_rss_mb,
             static_cast<double>(fs::file_size(root / "zip.zip")) / 1e6);
  fmt::print("restore  {:7.2f} s  peak RSS {:6.1f} MB\n", restored.seconds, restored.peak_rss_mb);
  fmt::print("unzip    {:7.2f} s  peak RSS {:6.1f} MB\n", unzipped.seconds, unzipped.peak_rss_mb);
  fmt::print("unzip+sync {:5.2f} s\n", unzipped_synced.seconds);
  fmt::print("RESULT backup_export_{}_s={:.3f} s\n", label, exported.seconds);
  fmt::print("RESULT zip_{}_s={:.3f} s\n", label, zipped.seconds);
  fmt::print("RESULT backup_restore_{}_s={:.3f} s\n", label, restored.seconds);
  fmt::print("RESULT unzip_{}_s={:.3f} s\n", label, unzipped.seconds);
  fmt::print("RESULT unzip_sync_{}_s={:.3f} s\n", label, unzipped_synced.seconds);
  // Time over time: 1.50 would mean that the restore took half as long again as unzip.
  fmt::print("RESULT backup_restore_vs_unzip_{}={:.2f} x\n", label, restored.seconds / unzipped.seconds);
  fmt::print("RESULT backup_restore_vs_unzip_sync_{}={:.2f} x\n", label, restored.seconds / unzipped_synced.seconds);
  fmt::print("RESULT backup_export_vs_zip_{}={:.2f} x\n", label, exported.seconds / zipped.seconds);
  // The larger of the two peaks, so one figure covers both export and restore.
  fmt::print("RESULT backup_peak_rss_mb={:.1f} MB\n", std::max(exported.peak_rss_mb, restored.peak_rss_mb));
  fs::remove_all(root);
  return 0;
}
