#pragma once

// The music idle worker: while the machine has room, one job per cycle completes the library's lyrics
// and identities (embedded lyrics of files never scanned, open identities, missing or outdated lyrics,
// estimated timing for plain lyrics). The thread "vornix-music-idle" sleeps 120, 240 or 480 s by
// performance tier, only tries the library lock, and runs each job on the shared async runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/base/error.hpp"
#include "vornix/lyrics/lyrics.hpp"

namespace vornix {

struct IdentificationResult;
struct TivBudget;

inline constexpr std::string_view kMusicIdleThreadName = "vornix-music-idle";
inline constexpr std::string_view kMusicIdleErrorPrefix = "[music-idle] ";
inline constexpr std::chrono::hours kIdleSetAsideSpan{24};
inline constexpr std::chrono::milliseconds kMusicIdleAfterSuccess{500};

// MissingLyrics is the embedded-lyrics scan of a track without a lyrics row, never a fetch.
enum class IdleLyricsJob : std::uint8_t { Identity = 0, LyricsRefresh = 1, AutoSync = 2, MissingLyrics = 3 };

struct MusicIdleJob {
  IdleLyricsJob kind = IdleLyricsJob::MissingLyrics;
  std::string track_id;
};

// How a job ended: it changed something; it ran and found nothing; or it did not run (budget, busy
// library, a row that no longer needs it).
enum class IdleJobOutcome : std::uint8_t { Done, NoResult, Skipped };

// (kind, track) pairs whose job failed or found nothing, kept out of the selection for 24 h so that one
// track that cannot be helped does not take every cycle. In memory only. Any thread.
class IdleSetAside {
public:
  void add(IdleLyricsJob kind, std::string track_id, std::chrono::steady_clock::time_point now);
  // The ids set aside for the kind as a JSON array text; expired pairs are dropped.
  [[nodiscard]] std::string ids_json(IdleLyricsJob kind, std::chrono::steady_clock::time_point now);

private:
  std::mutex mutex_;
  std::map<std::pair<IdleLyricsJob, std::string>, std::chrono::steady_clock::time_point> until_;
};

struct MusicIdleEnv {
  LyricsServices services;
  // The identification of one track, not interactive (it obeys the budget itself).
  std::function<Result<IdentificationResult>(std::string_view track_id)> identify;
};

// One job for one track; re-checks the budget. Errors are texts ("pista no encontrada", the database's).
[[nodiscard]] Result<IdleJobOutcome> run_music_idle_job(const MusicIdleEnv& env, const MusicIdleJob& job);

// The first job the budget allows: with light work, a track without lyrics, else an open identity;
// then with heavy work, a refresh, else an automatic synchronisation. A failing query counts as none.
[[nodiscard]] std::optional<MusicIdleJob> select_music_idle_job(Database& db, const TivBudget& budget, IdleSetAside& set_aside,
                                                                std::chrono::steady_clock::time_point now);

[[nodiscard]] std::chrono::seconds music_idle_period(int tier, bool recovery_active);

enum class IdleCycle : std::uint8_t { Skipped, NoJob, Succeeded, Failed, Panicked };
struct MusicIdleCycleHooks {
  std::function<void(std::string_view line)> error_line; // standard error when empty
  std::function<void(std::chrono::milliseconds)> pause;  // the pause after a success; sleeps when empty
};
// One cycle after the sleep: the budget gates, the selection under a tried lock, the job on the shared
// runtime (this thread waits), its outcome reported. A job that throws is caught and logged.
IdleCycle run_music_idle_cycle(const MusicIdleEnv& env, IdleSetAside& set_aside, const MusicIdleCycleHooks& hooks = {});

// The thread's body: cycles until shutdown or the stop token.
void music_idle_loop(std::weak_ptr<Application> app, std::stop_token stop);
// Starts "vornix-music-idle" below normal priority and keeps it with the application.
[[nodiscard]] Status spawn_music_idle_thread(const std::shared_ptr<Application>& app);

} // namespace vornix
