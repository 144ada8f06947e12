#pragma once

// The cross-database journal, {data directory}/cross-db-journal.json: the record of a step that spans
// the library, brain and insights databases, written before the step and removed after it, so that a
// replay can settle a step a stopped process left half done.
//
// Each kind keeps its own record: writing or removing one kind's record never touches another kind's.
// With one record the file holds that record as one compact object; with records of several kinds in
// flight it holds a compact array of them. Writers of one data directory in this process are serialised;
// the file is always replaced whole through the atomic write helper. Nothing here reports an error except
// save_curator_session_cursor.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct Database;

inline constexpr std::string_view kCrossDbJournalFileName = "cross-db-journal.json";

enum class CrossDbJournalKind : std::uint8_t { Affinity, InsightRecompute, HygieneCrate };

[[nodiscard]] std::string_view cross_db_kind_text(CrossDbJournalKind kind); // "affinity", …

struct CrossDbJournal {
  CrossDbJournalKind kind = CrossDbJournalKind::Affinity;
  std::optional<std::int64_t> session_id;
  std::optional<std::string> fingerprint;
  bool applied = false;

  friend bool operator==(const CrossDbJournal&, const CrossDbJournal&) = default;
};

[[nodiscard]] std::filesystem::path cross_db_journal_path(const std::filesystem::path& data_dir);

// The records of the file's text (one object, or an array of objects); the reader's error otherwise.
[[nodiscard]] Result<std::vector<CrossDbJournal>> parse_cross_db_journal(std::string_view text);
// One record as a compact object; several as a compact array.
[[nodiscard]] std::string cross_db_journal_text(const std::vector<CrossDbJournal>& records);
// What the file holds now; empty when it is absent or unreadable.
[[nodiscard]] std::vector<CrossDbJournal> read_cross_db_journal(const std::filesystem::path& data_dir);

// Replaces the record of the entry's kind, keeping the others. An unreadable file is replaced.
void append_cross_db_journal_entry(const std::filesystem::path& data_dir, const CrossDbJournal& entry);
void journal_insight_recompute_pending(const std::filesystem::path& data_dir, std::string_view fingerprint);
void journal_insight_recompute_done(const std::filesystem::path& data_dir, std::string_view fingerprint);
// Removes the record of this kind; the file goes when no record is left. Failures are ignored.
void remove_cross_db_journal(const std::filesystem::path& data_dir, CrossDbJournalKind kind);

// Stores the session id's decimal text as the curator cursor through `store_cursor` (the brain's
// set_brain_meta of "curator_session_cursor"); on success removes the affinity record, else returns
// the store's error and keeps it.
[[nodiscard]] Status save_curator_session_cursor(const std::filesystem::path& data_dir,
                                                 const std::function<Status(std::string_view cursor)>& store_cursor,
                                                 std::int64_t session_id);

// What a replay does to the brain and insights databases, each given the data directory. An empty
// member skips its step (the record is still settled).
struct CrossDbReplayStores {
  // Opens the brain database and stores "curator_session_cursor".
  std::function<Status(const std::filesystem::path& data_dir, std::string_view cursor)> store_curator_cursor;
  // Opens the insights database and empties monthly_summary and anchor_moments.
  std::function<Status(const std::filesystem::path& data_dir)> clear_insights;
  // Deletes the suggested crates of one template from the library handle the replay opened. Empty:
  // delete_suggested_crates_by_template of the catalogue store.
  std::function<Status(Database& library, std::string_view template_id)> delete_suggested_crates;
};

inline constexpr std::string_view kHygieneTemplates[] = {"hygiene_replaygain", "hygiene_metadata", "hygiene_skips"};

// Settles every record the file holds (affinity: the cursor; pending insight rebuild: empty insights;
// pending hygiene pass: its suggestions removed from vornix.db, opened apart with the mmap pragma),
// then removes exactly the records it settled. An unreadable file stays; nothing is reported.
void replay_cross_db_journal(const std::filesystem::path& data_dir, const CrossDbReplayStores& stores);

} // namespace vornix

namespace vornix::json {

template <>
struct Codec<CrossDbJournalKind> {
  static std::string_view expecting() { return "variant identifier"; }
  static bool read(const Value& v, CrossDbJournalKind& out, Fail& f);
  static void write(Writer& w, CrossDbJournalKind kind) { w.string(cross_db_kind_text(kind)); }
};

template <>
struct Record<CrossDbJournal> {
  static constexpr std::string_view name = "CrossDbJournal";
  static constexpr auto fields = std::tuple{required("kind", &CrossDbJournal::kind),
                                            member("session_id", &CrossDbJournal::session_id),
                                            member("fingerprint", &CrossDbJournal::fingerprint),
                                            member("applied", &CrossDbJournal::applied)};
};

} // namespace vornix::json
