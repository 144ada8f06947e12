/*
 * Runs end-to-end checks of the back end on small made-up inputs and gives the first deviation
 * back as a text. The checks that need files build their own temporary folder, and those with a
 * library open a new database in it. Nearly all expectations are compared in place, so a check
 * stops at its first mismatch. The hot-swap check differs in that it reaches the audio devices
 * through ports handed in by the caller, and passes one output from switch to switch.
 */
#include "vornix/perf_audit/smoke.hpp"

#include "perf_inputs.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/processor.hpp"
#include "vornix/curator/insights.hpp"
#include "vornix/curator/insights_db.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/import.hpp"
#include "vornix/oxe_engine/play.hpp"
#include "vornix/perf_audit/qa_folders.hpp"
#include "vornix/pipeline/link_platform.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"
#include "vornix/profiles/manager.hpp"

#include "vornix/sentinel/history_repair.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

// A back-end error as the checks print it: its outermost description only.
std::string error_text(const Error& e) { return e.message(); }
// A file-system error with the system's text, which names the path.
std::string io_error_text(const Error& e) { return e.to_string(); }

// The cross-database repair of the listening databases; its list of repairs is not looked at.
void repair_history(const fs::path& data_dir, Database& db) { (void)repair_behavioral_history(data_dir, db); }

// The platform's name as the check prints it.
std::string_view platform_name(IngestPlatform p) {
  // Indexed by the enum's numeric value, so the names must stay in the order of IngestPlatform. A
  // value past the seventh entry makes at() throw instead of reading beyond the array.
  static constexpr std::array<std::string_view, 7> kNames{"Youtube", "TikTok",   "SoundCloud", "Instagram",
                                                          "Twitter", "Bandcamp", "Generic"};
  return kNames.at(static_cast<std::size_t>(p));
}

// Writes bytes (create or truncate) or gives the I/O error's text.
SmokeOutcome write_bytes(const fs::path& path, std::string_view bytes) {
  if (auto st = write_file_with_retry(path, bytes); !st) return std::unexpected(io_error_text(st.error()));
  return {};
}

SmokeOutcome create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(io_error_text(Error::from_code(ec, path_to_text(path))));
  return {};
}

Result<Database> open_library(const fs::path& path) {
  auto db = open_database(path);
  if (db) apply_mmap_pragma(*db);
  return db;
}

// Runs `body` in a fresh check folder and removes the folder afterwards, whatever happened.
template <class F>
SmokeOutcome in_check_folder(std::string_view prefix, F&& body) {
  const fs::path folder = qa::random_folder_path(prefix);
  // The outcome is collected by a lambda called on the spot, so an early return inside it still
  // leads to the removal below. Databases that body opened as locals are closed by then.
  SmokeOutcome outcome = [&]() -> SmokeOutcome {
    if (auto st = qa::create_folder_exclusively(folder); !st) return std::unexpected(io_error_text(st.error()));
    return body(folder);
  }();
  qa::remove_tree(folder);
  return outcome;
}

} // namespace

// ---- format gate, link classifier, downloader health ----

SmokeOutcome check_oxe_format_gate() {
  // Each row pairs a path with the expected verdict, and none of the files needs to exist under
  // that name. The cases include a Windows-style path, a name without extension and an unknown
  // extension; playlist and transport stream names are expected to be blocked. The first row that
  // disagrees is named in the message.
  struct Case {
    std::string_view path;
    bool native;
  };
  static constexpr std::array<Case, 13> kCases{{{"song.mp3", true},
                                                {"C:\\lib\\a.flac", true},
                                                {"/tmp/x.wav", true},
                                                {"clip.m4a", true},
                                                {"alac.mp4", true},
                                                {"yt.webm", true},
                                                {"clip.opus", true},
                                                {"live.m3u8", false},
                                                {"v.mkv", true},
                                                {"a.ogg", true},
                                                {"stream.ts", false},
                                                {"noext", false},
                                                {"weird.xyz", false}}};
  for (const auto& c : kCases) {
    const bool accepted = oxe_format_gate(fs::path(std::string(c.path))).has_value();
    if (accepted != c.native)
      return std::unexpected(fmt::format("{}: {}", c.native ? "expected native" : "expected blocked", c.path));
  }
  return {};
}

// Covers a full link, a short link and a host that must be refused. The last step checks that a
// "shorts" address is rewritten to the watch form, with the id kept and whatever follows it left
// open.
SmokeOutcome check_link_classifier() {
  const auto tiktok = detect_link_platform("https://www.tiktok.com/@user/video/1234567890");
  if (!tiktok) return std::unexpected(error_text(tiktok.error()));
  if (tiktok->platform != IngestPlatform::TikTok)
    return std::unexpected(fmt::format("expected tiktok, got {}", platform_name(tiktok->platform)));
  // A neutral 11-character id of our own.
  const auto short_link = detect_link_platform("https://youtu.be/vRnXq4Tq8Ab");
  if (!short_link) return std::unexpected(error_text(short_link.error()));
  if (short_link->platform != IngestPlatform::YouTube)
    return std::unexpected(fmt::format("expected youtube, got {}", platform_name(short_link->platform)));
  if (detect_link_platform("https://open.spotify.com/track/abc")) return std::unexpected("spotify should be rejected");
  if (normalize_ingest_url("https://www.youtube.com/shorts/vRnXq4Tq8Ab?si=abc").find("watch?v=vRnXq4Tq8Ab") == std::string::npos)
    return std::unexpected("shorts normalization failed");
  return {};
}

SmokeOutcome check_ytdlp_health() {
  // The folder stays behind with the health file in its final state, as the check leaves it.
  const fs::path dir = qa::random_folder_path("vornix-ytdlp-health-smoke-");
  if (auto st = qa::create_folder_exclusively(dir); !st) return std::unexpected(io_error_text(st.error()));
  constexpr std::string_view kLink = "https://www.youtube.com/watch?v=abc";
  for (int i = 1; i <= 3; ++i) {
    auto reached = record_extractor_failure(dir);
    if (!reached) return std::unexpected(error_text(reached.error()));
    // Only the third failure may report the threshold. A true on call 2 differs from i == 3, which
    // is false, and gives "expected failure count 2"; a false on call 3 gives the threshold
    // message.
    if (*reached != (i == 3))
      return std::unexpected(i == 3 ? std::string("expected threshold at 3 failures")
                                    : fmt::format("expected failure count {}", i));
  }
  // Reaching the threshold must leave a pending state on disk in dir, and the reset must clear it.
  // The host failures further down therefore start after the extractor counters were put back.
  if (!load_ytdlp_health(dir)) return std::unexpected("expected pending startup refresh");
  if (auto st = reset_ytdlp_failure_counters(dir); !st) return std::unexpected(error_text(st.error()));
  if (load_ytdlp_health(dir)) return std::unexpected("expected clean state after reset");
  if (!is_extractor_error("ERROR: Unable to extract video data"))
    return std::unexpected("is_extractor_error missed known pattern");
  if (is_extractor_error("URL invalida")) return std::unexpected("is_extractor_error false positive");
  // The circuit must be closed after the first failure and open after the third. The answer to the
  // second is not judged, so either one passes.
  for (int i = 1; i <= 3; ++i) {
    auto opened = record_host_failure(dir, kLink);
    if (!opened) return std::unexpected(error_text(opened.error()));
    if (i == 1 && *opened) return std::unexpected("host circuit should stay closed at 1");
    if (i == 3 && !*opened) return std::unexpected("host circuit should open at 3");
  }
  // Asked for the same link whose failures were recorded. One success must close the circuit
  // again, without waiting for the delay to run out.
  if (!host_circuit_delay(dir, kLink)) return std::unexpected("expected open circuit delay");
  if (auto st = record_host_success(dir, kLink); !st) return std::unexpected(error_text(st.error()));
  if (host_circuit_delay(dir, kLink)) return std::unexpected("expected closed circuit after success");
  return {};
}

// ---- cold start, auxiliary databases ----

Result<std::optional<Track>> import_single_audio_file(Database& db, const fs::path& file, const fs::path& library_root) {
  // Runs the batch import with a list of one. An import that adds nothing is no error but an empty
  // optional, so callers have to test both layers. Otherwise the track is read back by its path
  // text, which must be the same text the import stored.
  const std::array<fs::path, 1> files{file};
  const auto probed = probe_audio_with_timeout(files);
  const auto summary = TRY(import_audio_file(db, probed, ImportBatchOptions{.root = library_root}));
  if (summary.added == 0) return std::optional<Track>{};
  return get_track_by_file_path(db, path_to_text(file));
}

SmokeOutcome check_cold_start_scan() {
  return in_check_folder("vornix-cold-start-", [](const fs::path& folder) -> SmokeOutcome {
    const fs::path music = folder / "music";
    const fs::path album = music / "Artist" / "Album";
    if (auto r = create_dirs(album); !r) return r;
    // Each file is only four bytes long, so the import meets 64 names with an audio extension but
    // no playable content, and all of them must still be added.
    for (int i = 0; i < 64; ++i)
      if (auto r = write_bytes(album / fmt::format("track-{:02}.mp3", i), std::string_view("ID3\x04", 4)); !r) return r;
    // A plain file without an audio extension, placed beside the artist folder. It must not be
    // counted, which the comparison with exactly 64 below would show.
    if (auto r = write_bytes(music / "ghost-lock", "not-a-dir"); !r) return r;
    auto db = open_library(folder / "vornix.db");
    if (!db) return std::unexpected(error_text(db.error()));
    // The clock starts after the files and the database exist, so only collecting, classifying and
    // importing count against the budget.
    const auto start = std::chrono::steady_clock::now();
    const auto files = collect_audio_files(music);
    const auto classified = check_known_track_files(files, {});
    auto summary = import_audio_file(*db, classified.outcomes,
                                     ImportBatchOptions{.root = music, .scan_mode = true, .removal = {.music_roots = {music}}});
    if (!summary) return std::unexpected(error_text(summary.error()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    constexpr auto kSplashBudget = std::chrono::seconds(18);
    // Exactly 18 seconds still passes. Time is judged before the number of tracks, so a slow scan
    // with a wrong count reports the time.
    if (elapsed > kSplashBudget)
      return std::unexpected(fmt::format("cold start scan {}ms exceeds splash budget {}ms",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                                         std::chrono::milliseconds(kSplashBudget).count()));
    if (summary->added != 64) return std::unexpected(fmt::format("expected 64 added, got {}", summary->added));
    return {};
  });
}

SmokeOutcome check_aux_db_integrity() {
  return in_check_folder("vornix-auxdb-", [](const fs::path& folder) -> SmokeOutcome {
    const fs::path music = folder / "music";
    if (auto r = create_dirs(music); !r) return r;
    if (auto r = write_bytes(music / "t.wav", "RIFF"); !r) return r;
    auto db = open_library(folder / "vornix.db");
    if (!db) return std::unexpected(error_text(db.error()));
    // Only an error fails the check. The file holds just the four letters "RIFF", and a result
    // without a track is accepted here.
    if (auto t = import_single_audio_file(*db, music / "t.wav", music); !t) return std::unexpected(error_text(t.error()));
    // Both auxiliary files are filled with text that is no database before anything opens them.
    // The repair and the two opens then have to cope with the damage, and each open must succeed
    // for the check to pass.
    if (auto r = write_bytes(folder / "vornix-brain.db", "not-sqlite"); !r) return r;
    if (auto r = write_bytes(folder / "vornix-insights.db", "not-sqlite"); !r) return r;
    repair_history(folder, *db);
    auto brain = open_brain_db(folder);
    if (!brain) return std::unexpected(error_text(brain.error()));
    auto insights = open_insights_db(folder);
    if (!insights) return std::unexpected(error_text(insights.error()));
    return {};
  });
}

// ---- core ----

std::string smoke_core_wav() {
  // 0.2 s of 16-bit mono silence at 22050 Hz.
  constexpr std::uint32_t kData = 8820;
  // 22050 frames a second * 2 bytes * 0.2 s = 8820 bytes. The header must be given the same length
  // that is appended after it.
  return pcm16_wav_header(1, 22050, kData) + std::string(kData, '\0');
}

// Follows one track through the back end: import, lookup, listening session, brain event, monthly
// insights, clean-up and count. The order matters, because the session and the event need the
// track's id and the clean-up must run while the file is still on disk. The folder is created here
// but removed by check_core.
SmokeOutcome run_core_check(const fs::path& folder) {
  if (auto st = qa::create_folder_exclusively(folder); !st) return std::unexpected(io_error_text(st.error()));
  const fs::path music = folder / "music";
  if (auto r = create_dirs(music); !r) return r;
  auto db = open_library(folder / "vornix.db");
  if (!db) return std::unexpected(error_text(db.error()));
  const fs::path file = music / "smoke-track.wav";
  if (auto r = write_bytes(file, smoke_core_wav()); !r) return r;
  auto imported = import_single_audio_file(*db, file, music);
  if (!imported) return std::unexpected(error_text(imported.error()));
  if (!*imported) return std::unexpected("import_single_audio_file returned None");
  auto found = get_track_by_file_path(*db, path_to_text(file));
  if (!found) return std::unexpected(error_text(found.error()));
  if (!*found) return std::unexpected("track not found after import");
  // A reference into found, which therefore must stay alive and unchanged until the last use of
  // track below.
  const Track& track = **found;
  auto session = insert_listen_session(*db, track.id);
  if (!session) return std::unexpected(error_text(session.error()));
  if (auto st = update_listen_session_progress(*db, *session, 45.0, true); !st) return std::unexpected(error_text(st.error()));
  repair_history(folder, *db);
  auto brain = open_brain_db(folder);
  if (!brain) return std::unexpected(error_text(brain.error()));
  std::optional<std::string> genre;
  // The genre is optional on the track and stays empty in the event when the file carries none, as
  // opposed to being sent as an empty text.
  if (track.genre) genre = track.genre->str();
  process_brain_event(*brain, {BrainEvent{BrainPlay{.track_id = track.id,
                                                    .artist = track.artist.str(),
                                                    .album = track.album.str(),
                                                    .genre = genre,
                                                    .at = rfc3339(std::chrono::system_clock::now())}}});
  auto insights = open_insights_db(folder);
  if (!insights) return std::unexpected(error_text(insights.error()));
  if (auto bio = recompute_monthly_insights(folder); !bio) return std::unexpected(error_text(bio.error()));
  // The track's file still exists under the music root, so a clean-up that works removes nothing.
  // Any removal means that it took a present file for a missing one.
  auto removed = remove_tracks_without_files(*db, RemoveMissingOptions{.music_roots = {music}});
  if (!removed) return std::unexpected(error_text(removed.error()));
  if (removed->removed > 0) return std::unexpected(fmt::format("unexpected removed tracks: {}", removed->removed));
  (void)set_output_mode(OutputModeRequest{.device_id = std::nullopt, .exclusive = true});
  (void)set_output_mode(OutputModeRequest{.device_id = std::nullopt, .exclusive = false});
  auto count = count_tracks(*db);
  if (!count) return std::unexpected(error_text(count.error()));
  if (*count == 0) return std::unexpected("track count zero after smoke");
  return {};
}

SmokeOutcome check_core() {
  // The path is chosen outside run_core_check so that the folder is removed after each of its many
  // early returns, once its databases have gone out of scope.
  const fs::path folder = qa::random_folder_path("vornix-smoke-");
  auto outcome = run_core_check(folder);
  qa::remove_tree(folder);
  return outcome;
}

// ---- hot swap ----

std::expected<HotSwapReport, std::string> check_hot_swap(const HotSwapPorts& ports) {
  // Switches an open output between the first two devices, then asks for a device that should not
  // exist and expects to get the old output back. With a single device b equals a, and the cycles
  // switch to the same one each time.
  auto devices = ports.list();
  if (!devices) return std::unexpected(error_text(devices.error()));
  if (devices->empty()) return std::unexpected("No output devices for hot-swap smoke");
  const std::string a = (*devices)[0].id;
  const std::string b = devices->size() > 1 ? (*devices)[1].id : a;
  auto opened = ports.open_default();
  if (!opened) return std::unexpected(error_text(opened.error()));
  // Owns the one open output. It is moved into each switch_to and must be refilled from the result
  // before the next use, since nothing usable is left in it in between.
  std::optional<OxeOutput> current(std::move(*opened));
  // A caller can supply its own pause, for example one that returns at once; without it each wait
  // lasts 45 ms.
  auto wait = [&] {
    if (ports.pause) ports.pause();
    else std::this_thread::sleep_for(std::chrono::milliseconds(45));
  };
  constexpr std::uint32_t kCycles = 5;
  for (std::uint32_t cycle = 0; cycle < kCycles; ++cycle) {
    // Even cycles go to b and odd ones to a, so five cycles run b, a, b, a, b. The view points
    // into one of these two strings, which outlive the loop. An id that is blank after trimming
    // becomes an empty target.
    const std::string_view trimmed = trim_white_space(cycle % 2 == 0 ? b : a);
    std::optional<std::string> target;
    if (!trimmed.empty()) target = std::string(trimmed);
    wait();
    auto result = ports.switch_to(std::move(current), std::move(target));
    // Without an output there is nothing to go on with, so the check ends here. An error that
    // comes with an output is let pass, as the stream survived; only a missing switch without any
    // error fails below.
    if (!result.output) return std::unexpected(result.error.value_or(fmt::format("cycle {}: no rollback", cycle)));
    current = std::move(result.output);
    if (!result.error && !result.switched) return std::unexpected(fmt::format("cycle {}: switch failed", cycle));
  }
  wait();
  // Read before the output is moved away, because the comparison at the end needs the device that
  // was in use before the failed switch.
  const std::optional<std::string> before = current->device_id();
  auto rejected = ports.switch_to(std::move(current), std::string("out-99999"));
  // Three outcomes are told apart: an output without an error means the unknown device was
  // accepted, no output means that the rollback failed as well, and an output with an error still
  // needs the rolled_back flag.
  if (rejected.output && !rejected.error) return std::unexpected("Expected failure for out-99999");
  if (!rejected.output) return std::unexpected(fmt::format("Fatal rollback: {}", rejected.error.value_or("")));
  if (!rejected.rolled_back) return std::unexpected("Rollback flag not set");
  current = std::move(rejected.output);
  // The status is taken while the restored output is still held, and the output is released only
  // after the report is filled. The rollback field is true only if the device id matches the one
  // from before; a difference is reported and does not fail the check.
  const auto status = ports.status();
  HotSwapReport report{.device = current->device_id(), .cycles = kCycles, .rollback = false, .phase = status.phase};
  report.rollback = report.device == before;
  current.reset();
  return report;
}

} // namespace vornix
