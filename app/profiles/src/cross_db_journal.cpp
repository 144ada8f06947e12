/*
 * Keeps a small JSON journal in the data directory of work that spans two databases, so that a
 * step cut short can be finished by replay_cross_db_journal. Writers load the whole file, change
 * the list and store it back under a mutex belonging to that directory. There is at most one
 * record per kind after an append, because a new record replaces the older one of its kind.
 * Journal writes are best effort: a failed store is not reported to the caller.
 */
#include "vornix/profiles/cross_db_journal.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/profiles/manager.hpp"

namespace vornix::json {

bool Codec<CrossDbJournalKind>::read(const Value& v, CrossDbJournalKind& out, Fail& f) {
  if (!v.is_string()) {
    f = invalid_type(v, expecting());
    return false;
  }
  if (v.text == "affinity") out = CrossDbJournalKind::Affinity;
  else if (v.text == "insight_recompute") out = CrossDbJournalKind::InsightRecompute;
  else if (v.text == "hygiene_crate") out = CrossDbJournalKind::HygieneCrate;
  else {
    f = custom_fail(fmt::format("unknown variant `{}`, expected one of `affinity`, `insight_recompute`, `hygiene_crate`", v.text),
                    v.end);
    return false;
  }
  return true;
}

} // namespace vornix::json

namespace vornix {

namespace fs = std::filesystem;

namespace {

// Read-modify-write of one file happens under the lock of its data directory.
std::mutex& journal_mutex(const fs::path& data_dir) {
  // This mutex covers the table lookup alone; the caller locks the mutex that is returned. Entries
  // are never erased, so the reference stays valid for the rest of the run. Normalising the key is
  // purely textual: `lib/./x` and `lib/x` share one mutex.
  static std::mutex table_mutex;
  static std::map<fs::path, std::unique_ptr<std::mutex>> table;
  std::lock_guard g(table_mutex);
  auto& m = table[data_dir.lexically_normal()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Result<CrossDbJournal> read_record(const json::Value& v) {
  // Checked here so that a record of the wrong JSON type gives an error naming the expected
  // struct.
  if (!v.is_object()) return fail(json::to_error(json::invalid_type(v, "struct CrossDbJournal")));
  return json::read<CrossDbJournal>(v);
}

// Absent: empty. Unreadable: an error (the file stays for a replay, and a writer replaces it).
Result<std::vector<CrossDbJournal>> load_records(const fs::path& data_dir) {
  auto text = read_to_string_with_retry(cross_db_journal_path(data_dir));
  if (!text) {
    if (text.error().not_found()) return std::vector<CrossDbJournal>{};
    return fail(text.error());
  }
  return parse_cross_db_journal(*text);
}

void store_records(const fs::path& data_dir, const std::vector<CrossDbJournal>& records) {
  const fs::path path = cross_db_journal_path(data_dir);
  // No records and no file are the same state to load_records, so an empty list removes the file
  // instead of writing an empty array.
  if (records.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  (void)write_json_atomic(path, cross_db_journal_text(records));
}

} // namespace

std::string_view cross_db_kind_text(CrossDbJournalKind kind) {
  switch (kind) {
  case CrossDbJournalKind::Affinity: return "affinity";
  case CrossDbJournalKind::InsightRecompute: return "insight_recompute";
  case CrossDbJournalKind::HygieneCrate: return "hygiene_crate";
  }
  return "affinity";
}

fs::path cross_db_journal_path(const fs::path& data_dir) { return data_dir / kCrossDbJournalFileName; }

Result<std::vector<CrossDbJournal>> parse_cross_db_journal(std::string_view text) {
  auto value = TRY(json::parse(text));
  std::vector<CrossDbJournal> out;
  // Both shapes that cross_db_journal_text writes are read back: an array of records, or one bare
  // object. A single bad record fails the whole text, so a caller never works on a partial list.
  if (value.is_array()) {
    for (const auto& item : value.items) {
      auto rec = TRY(read_record(item));
      out.push_back(std::move(rec));
    }
    return out;
  }
  auto rec = TRY(read_record(value));
  out.push_back(std::move(rec));
  return out;
}

std::string cross_db_journal_text(const std::vector<CrossDbJournal>& records) {
  // A lone record is written as a bare object, not as an array of one. The parser has to keep
  // accepting both shapes.
  if (records.size() == 1) return json::to_text(records.front());
  return json::to_text(records);
}

std::vector<CrossDbJournal> read_cross_db_journal(const fs::path& data_dir) {
  std::lock_guard g(journal_mutex(data_dir));
  auto records = load_records(data_dir);
  // Callers cannot tell an unreadable journal from an empty one here; replay and removal use
  // load_records directly because they treat the two differently.
  return records ? std::move(*records) : std::vector<CrossDbJournal>{};
}

void append_cross_db_journal_entry(const fs::path& data_dir, const CrossDbJournal& entry) {
  std::lock_guard g(journal_mutex(data_dir));
  auto loaded = load_records(data_dir);
  // An unreadable journal counts as empty, so the new entry overwrites the damaged file.
  std::vector<CrossDbJournal> records = loaded ? std::move(*loaded) : std::vector<CrossDbJournal>{};
  // Matching goes by kind alone. A pending insight recompute (applied = false) followed by its
  // done call therefore leaves one record with applied = true, not two.
  std::erase_if(records, [&](const CrossDbJournal& r) { return r.kind == entry.kind; });
  records.push_back(entry);
  store_records(data_dir, records);
}

void journal_insight_recompute_pending(const fs::path& data_dir, std::string_view fingerprint) {
  append_cross_db_journal_entry(data_dir, CrossDbJournal{.kind = CrossDbJournalKind::InsightRecompute,
                                                         .session_id = std::nullopt,
                                                         .fingerprint = std::string(fingerprint),
                                                         .applied = false});
}

void journal_insight_recompute_done(const fs::path& data_dir, std::string_view fingerprint) {
  append_cross_db_journal_entry(data_dir, CrossDbJournal{.kind = CrossDbJournalKind::InsightRecompute,
                                                         .session_id = std::nullopt,
                                                         .fingerprint = std::string(fingerprint),
                                                         .applied = true});
}

void remove_cross_db_journal(const fs::path& data_dir, CrossDbJournalKind kind) {
  std::lock_guard g(journal_mutex(data_dir));
  auto loaded = load_records(data_dir);
  if (!loaded) return; // an unreadable file is left for the replay to report nothing about
  const auto before = loaded->size();
  std::erase_if(*loaded, [&](const CrossDbJournal& r) { return r.kind == kind; });
  // The file is rewritten only when a record really went, so a call for a kind that is not
  // journaled leaves it untouched.
  if (loaded->size() != before) store_records(data_dir, *loaded);
}

Status save_curator_session_cursor(const fs::path& data_dir, const std::function<Status(std::string_view)>& store_cursor,
                                   std::int64_t session_id) {
  if (store_cursor) {
    // The cursor must be stored before the Affinity record is dropped. If storing fails, TRY
    // returns here and the record stays for a later replay.
    TRY(store_cursor(std::to_string(session_id)));
  }
  remove_cross_db_journal(data_dir, CrossDbJournalKind::Affinity);
  return {};
}

void replay_cross_db_journal(const fs::path& data_dir, const CrossDbReplayStores& stores) {
  std::vector<CrossDbJournal> records;
  {
    // The lock is held just for the copy. The stores below may be slow, and one that touches the
    // journal itself would deadlock on this non-recursive mutex if it were still held.
    std::lock_guard g(journal_mutex(data_dir));
    auto loaded = load_records(data_dir);
    if (!loaded || loaded->empty()) return;
    records = std::move(*loaded);
  }
  for (const auto& r : records) {
    switch (r.kind) {
    case CrossDbJournalKind::Affinity:
      // This kind does not look at `applied`: the journaled session id is simply stored again,
      // which gives the same cursor however often it runs.
      if (r.session_id && stores.store_curator_cursor) (void)stores.store_curator_cursor(data_dir, std::to_string(*r.session_id));
      break;
    case CrossDbJournalKind::InsightRecompute:
      if (!r.applied && stores.clear_insights) (void)stores.clear_insights(data_dir);
      break;
    case CrossDbJournalKind::HygieneCrate:
      if (!r.applied) {
        if (auto db = open_database(data_dir / "vornix.db")) {
          apply_mmap_pragma(*db);
          for (std::string_view tpl : kHygieneTemplates) {
            if (stores.delete_suggested_crates) (void)stores.delete_suggested_crates(*db, tpl);
            else (void)delete_suggested_crates_by_template(*db, tpl);
          }
        }
      }
      break;
    }
  }
  // Only what was settled goes: a record another worker wrote meanwhile stays.
  std::lock_guard g(journal_mutex(data_dir));
  // The file is loaded afresh because it may have changed while the lock was free. Whole records
  // are compared, not kinds, so one whose `applied` flag has flipped since the copy no longer
  // matches and stays.
  auto now = load_records(data_dir);
  if (!now) return;
  std::erase_if(*now, [&](const CrossDbJournal& r) { return std::find(records.begin(), records.end(), r) != records.end(); });
  store_records(data_dir, *now);
}

} // namespace vornix
