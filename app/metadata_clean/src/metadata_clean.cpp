/*
 * Cleans titles and artists by cutting bracketed text with two patterns, then scanning bytes and
 * code points for spacing and case. The batch walks the library by id in short turns: lock, read a
 * page of tracks, update the changed ones in one transaction, commit, unlock, pause. The turns
 * share a cursor and the running totals, and both move on only after a commit.
 */
#include "vornix/metadata_clean/metadata_clean.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vornix/base/regex.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/track_source.hpp"

namespace vornix {
namespace {

// Compiled once; library titles may hold ill-formed bytes, which then simply never match.
const Regex& tag_pattern() {
  // A '[' with no later ']' does not match and stays in the text.
  static const Regex re(R"(\[[^\]]*\])");
  return re;
}
const Regex& remark_pattern() {
  static const Regex re(R"(\([^)]*(?:official|video|audio|lyric|hd|4k|visualizer)[^)]*\))");
  return re;
}

// The root locale keeps the result independent of the machine's language, and the full mapping may
// lengthen the text: "ß" becomes "SS".
std::string upper_first(std::string_view ch) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(ch.data(), static_cast<std::int32_t>(ch.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

} // namespace

std::string clean_metadata_text(std::string_view text) {
  std::string s(text);
  // The search for a bracket spares the regex run on texts that have none.
  if (s.find('[') != std::string::npos) s = tag_pattern().remove_all(s);
  if (s.find('(') != std::string::npos) s = remark_pattern().remove_all(s);
  std::string halved;
  halved.reserve(s.size());
  // Each kept space swallows at most one following space, so "a   b" with three spaces keeps two.
  for (std::size_t i = 0; i < s.size(); ++i) {
    halved += s[i];
    if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') ++i;
  }
  return std::string(trim_white_space(halved));
}

std::string title_case_words(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Skip white space; an ill-formed byte counts as part of a word.
    while (!rest.empty()) {
      const auto c = utf8_decode(rest);
      if (c.size == 0 || !is_white_space(c.code_point)) break;
      rest.remove_prefix(c.size);
    }
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size()) {
      const auto c = utf8_decode(rest.substr(end));
      if (c.size != 0 && is_white_space(c.code_point)) break;
      // Stepping one byte over an ill-formed one keeps the loop moving.
      end += c.size == 0 ? 1 : c.size;
    }
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!out.empty()) out += ' ';
    const std::size_t first = std::max<std::size_t>(utf8_sequence_length(word), 1);
    out += upper_first(word.substr(0, first));
    out += unicode_lower(word.substr(first));
  }
  return out;
}

Result<MetadataCleanCounts> batch_clean_metadata(Guarded<Database>& guarded, bool title_case, const CleanTurns& turns) {
  MetadataCleanCounts counts;
  std::string after;
  // One turn: the next tracks after the last one done, cleaned in one transaction; false once none are left after it.
  const auto turn = [&]() -> Result<bool> {
    // Held until the lambda returns. The transaction is declared later, so it is destroyed first,
    // still under the lock.
    auto held = TRY(guarded.lock());
    Database& db = *held;
    const auto tracks = TRY(list_tracks_after_id(db, after, kTracksPerCleanTurn));
    if (tracks.empty()) return false;
    MetadataCleanCounts done;
    auto tx = TRY(sql::Transaction::begin(db.writer));
    for (const auto& track : tracks) {
      if (is_tiktok_source(track)) continue;
      std::string title = clean_metadata_text(track.title);
      std::string artist = clean_metadata_text(track.artist.str());
      if (title_case) {
        if (!title.empty()) title = title_case_words(title);
        if (!artist.empty()) artist = title_case_words(artist);
      }
      // An unset value means nothing to write: the text was unchanged or cleaned to nothing, as a
      // title of just "[live]" would be.
      std::optional<std::string> new_title, new_artist;
      if (!title.empty() && title != track.title) new_title = std::move(title);
      if (!artist.empty() && artist != track.artist.str()) new_artist = std::move(artist);
      if (!new_title && !new_artist) continue;
      TRY(update_track_title_artist(db, track.id, new_title, new_artist));
      ++done.tracks_updated;
      if (new_title) ++done.titles_cleaned;
      if (new_artist) ++done.artists_cleaned;
    }
    TRY(tx.commit());
    // Added after the commit, so the totals cover written turns only.
    counts.tracks_updated += done.tracks_updated;
    counts.titles_cleaned += done.titles_cleaned;
    counts.artists_cleaned += done.artists_cleaned;
    // Taken from the last track read, even if it was skipped, so no turn reads the same page
    // again.
    after = tracks.back().id;
    // A short page ends the walk. With exactly 400 tracks, two full turns run and a third finds
    // nothing.
    return tracks.size() == kTracksPerCleanTurn;
  };
  for (;;) {
    if (!TRY(turn())) break;
    // The mutex hands nothing over: without a pause the next turn takes it back before a waiting page has woken.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (turns.between_turns) turns.between_turns();
  }
  return counts;
}

} // namespace vornix
