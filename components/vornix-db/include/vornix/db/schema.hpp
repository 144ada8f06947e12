#pragma once

// The library schema as ordered data. The file carries no version number: every open
// runs every step in this order on the writer, each step safe to repeat; a column's
// presence decides whether it is added, and once-per-file changes sit in the ledger
// `_vornix_migrations`.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

namespace sql {
class Connection;
}

using SchemaStepFn = Status (*)(sql::Connection& writer);

enum class StepState {
  Built,    // runs its full work
  Interim,  // the owning store is not built yet; runs only what the track and lyrics
            // records already read (same column definitions, so the full step finds them present)
  NotBuilt, // placeholder keeping the step's place in the order; runs nothing
};

struct SchemaStep {
  std::string_view id;   // "S1" .. "S39"
  std::string_view name; // the operation's name
  StepState state;
  SchemaStepFn run; // nullptr only for NotBuilt
};

// S1..S39 in order.
[[nodiscard]] std::span<const SchemaStep> schema_steps();

// Runs the steps in order; the first failure ends the run with its error (earlier steps stay).
[[nodiscard]] Status run_schema_steps(sql::Connection& writer);

// ---- steps of the base schema and the column migrations ----
Status create_base_tables(sql::Connection& w);                     // S1
Status migrate_track_analysis_columns(sql::Connection& w);         // S2
Status create_listen_sessions_table(sql::Connection& w);           // S3
Status migrate_ingest_job_options(sql::Connection& w);             // S4
Status migrate_local_profile_columns(sql::Connection& w);          // S5
Status migrate_track_source_columns(sql::Connection& w);           // S6
Status create_library_indexes_and_search_table(sql::Connection& w); // S7
Status migrate_track_replaygain_columns(sql::Connection& w);       // S8
Status migrate_track_file_stat_columns(sql::Connection& w);        // S9
Status reset_short_video_trims(sql::Connection& w);                // S10
Status migrate_playlist_columns(sql::Connection& w);               // S11
Status migrate_track_stream_columns(sql::Connection& w);           // S12
Status migrate_playback_is_playing(sql::Connection& w);            // S13
Status migrate_track_fingerprint_column(sql::Connection& w);       // S14
Status create_track_precompute_table(sql::Connection& w);          // S15
Status create_album_settings_table(sql::Connection& w);            // S16
Status migrate_track_file_missing(sql::Connection& w);             // S17
Status migrate_track_integrity_columns(sql::Connection& w);        // S18
Status clear_corrupt_flags(sql::Connection& w);                    // S19
Status create_pinned_albums_table(sql::Connection& w);             // S20
Status migrate_lyrics_offset_column(sql::Connection& w);           // S21
Status ensure_ingest_cache_table(sql::Connection& w);              // S23
Status apply_one_shot_migrations(sql::Connection& w);              // S29
Status ensure_ingest_job_indexes(sql::Connection& w);               // S35

// S22 ensure_user_sort_order_table and S34 ensure_track_metadata_links_table are declared
// with their stores (manual_order_store.hpp, metadata_links_store.hpp).

// The catalogue steps are declared with their stores (duplicates_store.hpp: S24, S30;
// identity_store.hpp: S32, S36, S37; quality_store.hpp: S33).
// Interim part of S25: the column that the track record and its writers already use.
Status ensure_semantic_tags_column(sql::Connection& w);

// The column names of a table in table order; empty for a table that does not exist.
[[nodiscard]] Result<std::vector<std::string>> table_column_names(sql::Connection& c, std::string_view table);
[[nodiscard]] bool has_feature_vector_column(std::span<const std::string> names);
[[nodiscard]] bool has_lyrics_confidence_column(std::span<const std::string> names);

// Feature vectors: compact JSON arrays of 32-bit floats (non-finite written as null).
[[nodiscard]] std::string encode_feature_vector(std::span<const float> values);
[[nodiscard]] Result<std::vector<float>> decode_feature_vector(std::string_view text);

} // namespace vornix
