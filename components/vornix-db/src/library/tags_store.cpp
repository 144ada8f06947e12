/*
 * Manages the dictionary that maps keywords to semantic categories, and the semantic_tags column
 * that holds each track's tags as a JSON array. create_tag_dictionary prepares both and has to run
 * before the other queries here can rely on them. Tags are written and read back as JSON text, and
 * the untagged queries share one condition, so the list and the count agree on what still needs
 * tags.
 */
#include "vornix/db/tags_store.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "vornix/base/json.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/schema.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track.hpp"

namespace vornix {
namespace {

constexpr std::string_view kTagDictionaryBatch = R"sql(
CREATE TABLE IF NOT EXISTS tag_dictionary (
  keyword TEXT PRIMARY KEY,
  semantic_category TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tag_dictionary_category ON tag_dictionary(semantic_category);
)sql";

// The array size is written out, so it must change with the list: extra entries do not compile,
// and too few leave blank entries at the end that would be seeded as well.
constexpr std::array<TagDictionaryEntry, 60> kSeed{{
    {"focus", "focus"},         {"concentration", "focus"}, {"concentrate", "focus"},   {"studying", "focus"},
    {"study", "focus"},         {"deep work", "focus"},     {"productivity", "focus"},  {"pomodoro", "focus"},
    {"homework", "focus"},      {"exam", "focus"},          {"reading", "focus"},       {"chill", "chill"},
    {"chilled", "chill"},       {"relaxing", "chill"},      {"relax", "chill"},         {"calm", "chill"},
    {"ambient", "chill"},       {"mellow", "chill"},        {"soft", "chill"},          {"peaceful", "chill"},
    {"tranquil", "chill"},      {"soothing", "chill"},      {"easy listening", "chill"}, {"energy", "energy"},
    {"energetic", "energy"},    {"hype", "energy"},         {"hyper", "energy"},        {"intense", "energy"},
    {"powerful", "energy"},     {"adrenaline", "energy"},   {"pumped", "energy"},       {"motivation", "energy"},
    {"motivational", "energy"}, {"epic", "energy"},         {"gym", "gym"},             {"workout", "gym"},
    {"exercise", "gym"},        {"fitness", "gym"},         {"training", "gym"},        {"running", "gym"},
    {"cardio", "gym"},          {"lifting", "gym"},         {"weights", "gym"},         {"phonk", "phonk"},
    {"drift", "phonk"},         {"memphis", "phonk"},       {"cowbell", "phonk"},       {"lofi", "lofi"},
    {"lo-fi", "lofi"},          {"lo fi", "lofi"},          {"chillhop", "lofi"},       {"study beats", "lofi"},
    {"beats to relax", "lofi"}, {"jazzhop", "lofi"},        {"work", "work"},           {"office", "work"},
    {"coding", "work"},         {"programming", "work"},    {"developer", "work"},      {"werk", "work"},
}};

const sql::Row<UntaggedTrack> kUntaggedTrackRow{
    sql::col("id", &UntaggedTrack::id),         sql::col("title", &UntaggedTrack::title),
    sql::col("artist", &UntaggedTrack::artist), sql::col("album", &UntaggedTrack::album),
    sql::col("genre", &UntaggedTrack::genre),
};

using TagDictionaryRow = std::pair<std::string, std::string>;
const sql::Row<TagDictionaryRow> kTagDictionaryRow{
    sql::col("keyword", &TagDictionaryRow::first),
    sql::col("semantic_category", &TagDictionaryRow::second),
};

// The parentheses matter because AND binds tighter than OR in SQL. A NULL file_missing counts as
// present. A stored [] is neither NULL nor empty text, so a track whose tags were saved as an
// empty list is not untagged.
constexpr std::string_view kUntagged = "(semantic_tags IS NULL OR semantic_tags = '') AND COALESCE(file_missing, 0) = 0";

std::string compact_array(std::span<const std::string> tags) {
  json::Writer w;
  w.begin_array();
  for (const auto& t : tags) w.string(t);
  w.end_array();
  return w.take();
}

} // namespace

std::span<const TagDictionaryEntry> tag_dictionary_seed() { return kSeed; }

// Can be run again on a database that already has the table, the rows and the column. The tracks
// table must exist by then, since the last step may alter it.
Status create_tag_dictionary(sql::Connection& w) {
  TRY_CTX("migrate tag_dictionary", w.execute_batch(kTagDictionaryBatch));
  // An unreadable count seeds: the inserts ignore keywords already there.
  const auto count = w.query_int64("SELECT COUNT(*) FROM tag_dictionary").value_or(0);
  // Seeds only an empty table, so entries later added to kSeed do not reach a dictionary that
  // already has rows.
  if (count == 0) {
    auto ins = TRY(w.prepare("INSERT OR IGNORE INTO tag_dictionary (keyword, semantic_category) VALUES (?1, ?2)"));
    for (const auto& e : kSeed) {
      // The one prepared insert is reused for every entry, and SQLite refuses new bindings on a
      // statement that has run and not been reset.
      ins.reset();
      TRY(ins.bind_all(e.keyword, e.category));
      TRY(ins.run());
    }
  }
  auto names = TRY(table_column_names(w, "tracks"));
  // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding the column twice would fail.
  if (std::find(names.begin(), names.end(), "semantic_tags") == names.end())
    return w.execute_batch("ALTER TABLE tracks ADD COLUMN semantic_tags TEXT");
  return {};
}

// Longer keywords come first, so a caller that stops at the first match meets "study beats" (lofi)
// before "study" (focus). Keywords of equal length come in no set order.
Result<std::vector<std::pair<std::string, std::string>>> load_tag_dictionary(sql::Connection& c) {
  auto st = TRY(c.prepare("SELECT " + kTagDictionaryRow.select_list() + " FROM tag_dictionary ORDER BY LENGTH(keyword) DESC"));
  return collect_rows(st, kTagDictionaryRow.reader());
}

// Replaces the whole list. Empty tags are stored as [], which takes the track out of the untagged
// queries. An unknown id changes nothing and still succeeds.
Status set_track_semantic_tags(sql::Connection& w, std::string_view track_id, std::span<const std::string> tags) {
  TRY(w.execute("UPDATE tracks SET semantic_tags = ?1 WHERE id = ?2", compact_array(tags), track_id));
  return {};
}

// A missing column, blank text and text that is not a JSON array of strings all give an empty
// list, so the caller cannot tell them apart.
std::vector<std::string> parse_semantic_tags_column(const std::optional<std::string>& column) {
  if (!column || trim_white_space(*column).empty()) return {};
  return parse_json_string_array(*column).value_or(std::vector<std::string>{});
}

// Unlike set_track_semantic_tags, an empty list gives no value here instead of [].
std::optional<std::string> semantic_tags_to_json(std::span<const std::string> tags) {
  if (tags.empty()) return std::nullopt;
  return compact_array(tags);
}

// Oldest tracks come first by created_at. A limit of 0 returns nothing, and SQLite treats a
// negative limit as no limit.
Result<std::vector<UntaggedTrack>> list_untagged_tracks(sql::Connection& c, std::int64_t limit) {
  auto st = TRY(c.prepare("SELECT " + kUntaggedTrackRow.select_list() + " FROM tracks WHERE " + std::string(kUntagged) +
                          " ORDER BY created_at ASC LIMIT ?1"));
  TRY(st.bind_all(limit));
  return collect_rows(st, kUntaggedTrackRow.reader());
}

Result<std::uint32_t> count_untagged_tracks(sql::Connection& c) {
  auto n = TRY(c.query_int64(std::string("SELECT COUNT(*) FROM tracks WHERE ") + std::string(kUntagged)));
  // Clamps before narrowing, because a plain cast would wrap: 4294967296 would turn into 0 instead
  // of 4294967295.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace vornix
