#pragma once

// What each track is as music: compositions (the work), recordings of them, the link from a
// track to both with confidences and tiers, the evidence behind that link, and the canonical
// title and artist under which the lyrics search found the track. Every operation takes a
// connection of the library database whose handle its caller holds locked; the steps and upserts
// need the writer. Failures are SQLite's own errors, without a label.

#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

namespace sql {
class Connection;
}

struct Composition {
  std::string id;
  std::string title;
  std::string artist_credit;
  std::optional<std::string> musicbrainz_work_id;

  friend bool operator==(const Composition &, const Composition &) = default;
};

struct Recording {
  std::string id;
  std::string composition_id;
  std::string artist;
  std::string album;
  std::optional<std::string> isrc;
  std::optional<std::string> musicbrainz_recording_id;
  bool is_cover = false;

  friend bool operator==(const Recording &, const Recording &) = default;
};

// Tiers are "unknown", "probable" or "confirmed" as the identification engine writes them.
struct TrackIdentity {
  std::string track_id;
  std::optional<std::string> recording_id;
  std::optional<std::string> composition_id;
  double confidence = 0;
  std::string confidence_tier = "unknown";
  double composition_confidence = 0;
  std::string composition_tier = "unknown";
  double recording_confidence = 0;
  std::string recording_tier = "unknown";
  std::optional<std::string> fingerprint_hash;
  bool user_marked_incorrect = false;
  std::string engine_version = "1";

  friend bool operator==(const TrackIdentity &, const TrackIdentity &) = default;
};

struct IdentityEvidence {
  std::string track_id;
  std::optional<std::string> composition_id;
  std::optional<std::string> recording_id;
  double local_fingerprint_match = 0;
  double acoustid_match = 0;
  double duration_match = 0;
  double metadata_match = 0;
  double channel_match = 0;
  double lyrics_match = 0;
  double composition_confidence = 0;
  double recording_confidence = 0;
  std::string engine_version = "1";
};

struct ResolvedIdentity {
  std::string track_id;
  std::string canonical_title;
  std::string canonical_artist;
  double duration_secs = 0;
  double score = 0;
  std::string source;
  std::optional<std::string> video_id;

  friend bool operator==(const ResolvedIdentity &, const ResolvedIdentity &) = default;
};

// ---- schema steps (S32, S36, S37); no transaction around them, the next open repeats them ----
[[nodiscard]] Status create_track_resolved_identity_table(sql::Connection &w);
[[nodiscard]] Status create_music_identity_tables(sql::Connection &w);
[[nodiscard]] Status migrate_track_identity_map_columns(sql::Connection &w);
// Runs `alter` when `track_identity_map` has no column named exactly `column`.
[[nodiscard]] Status ensure_identity_map_column(sql::Connection &w, std::string_view column, std::string_view alter);

// ---- reads: none when no row has the id ----
[[nodiscard]] Result<std::optional<Composition>> get_composition(sql::Connection &c, std::string_view id);
[[nodiscard]] Result<std::optional<Recording>> get_recording(sql::Connection &c, std::string_view id);
[[nodiscard]] Result<std::optional<TrackIdentity>> get_track_identity(sql::Connection &c, std::string_view track_id);
[[nodiscard]] Result<std::optional<ResolvedIdentity>> get_resolved_identity(sql::Connection &c, std::string_view track_id);

// ---- upserts: one statement each; a stored optional id survives a new absent one ----
// Keeps `created_at` and a known work id.
[[nodiscard]] Status upsert_composition(sql::Connection &c, const Composition &composition);
// Keeps `created_at`, a known ISRC and MusicBrainz id. The composition must exist while foreign keys are on.
[[nodiscard]] Status upsert_recording(sql::Connection &c, const Recording &r);
// Writes the effective composition pair (below) into both confidence pairs; keeps a stored
// fingerprint hash when the new one is absent; `identified_at` is now.
[[nodiscard]] Status upsert_track_identity_map(sql::Connection &c, const TrackIdentity &identity);
// Replaces the track's evidence as a whole; `updated_at` is now.
[[nodiscard]] Status upsert_identity_evidence(sql::Connection &c, const IdentityEvidence &evidence);
// The user's verdict that the stored identification is wrong; no row is no change and no error.
[[nodiscard]] Status mark_track_identity_incorrect(sql::Connection& c, std::string_view track_id);
// Keeps a stored video id when the new one is absent; `resolved_at` is now.
[[nodiscard]] Status upsert_resolved_identity(sql::Connection &c, const ResolvedIdentity &resolved);

// The composition confidence when above 0 (NaN is not), else the overall confidence.
[[nodiscard]] double effective_composition_confidence(const TrackIdentity &identity);
// The composition tier unless empty or "unknown", else the overall tier.
[[nodiscard]] std::string_view effective_composition_tier(const TrackIdentity &identity);

} // namespace vornix
