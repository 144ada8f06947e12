// Track and album pins, and the user's manual orders of the library, the recent list and playlists.

#include <fmt/format.h>

#include "records_common.hpp"
#include "vornix/base/text.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/records.hpp"
#include "vornix/library/records_hidden.hpp"

namespace vornix {
namespace {

// An album pin's text: trimmed, bounded, without NUL; an empty one is a valid key.
Result<std::string_view> check_album_text(std::string_view name, std::string_view value) {
  // The size limit applies to the trimmed text and counts bytes, not characters. The result is a
  // view into `value`, so the caller's text must outlive it.
  const auto t = trim_white_space(value);
  if (t.size() > kMaxAlbumPinBytes) return fail(fmt::format("IPC: {} demasiado largo", name));
  if (t.find('\0') != std::string_view::npos) return fail(fmt::format("IPC: {} inválido", name));
  return t;
}

} // namespace

Result<bool> toggle_pin(AppState& state, std::string_view track_id) {
  const auto id = TRY(validate_ipc_id("track_id", track_id));
  auto db = TRY(records::lock_library(state));
  return toggle_pinned_track(*db, id);
}

Result<bool> toggle_pin_album(AppState& state, std::string_view artist, std::string_view album,
                              const std::optional<std::string>& cover_path) {
  // Both names are checked before the lock is taken, and the trimmed views, not the raw arguments,
  // form the pin's key.
  const auto a = TRY(check_album_text("artist", artist));
  const auto b = TRY(check_album_text("album", album));
  auto db = TRY(records::lock_library(state));
  return toggle_pinned_album(*db, a, b, cover_path);
}

Result<bool> is_album_pinned(AppState& state, std::string_view artist, std::string_view album) {
  auto db = TRY(records::lock_library(state));
  return pinned_album_exists(*db, artist, album);
}

Result<std::vector<Track>> get_pinned_tracks(AppState& state) {
  // The filter must be fetched before the lock, because current_vault_filter takes the library
  // lock itself. The guard then stays alive through both the listing and the hiding, so the two
  // steps run under one lock.
  const auto filter = TRY(current_vault_filter(state));
  auto db = TRY(records::lock_library(state));
  auto tracks = TRY(list_pinned_tracks(*db));
  return drop_hidden_tracks(*db, filter.get(), std::move(tracks));
}

Result<std::vector<AlbumSummary>> get_pinned_albums(AppState& state) {
  const auto filter = TRY(current_vault_filter(state));
  auto db = TRY(records::lock_library(state));
  // With a filter set, drop_hidden_albums reads the tracks of every pinned album, so the time
  // under the lock grows with the number of pins. A pinned album with no visible track is left out
  // of the answer, but its pin is not removed.
  auto albums = TRY(list_pinned_albums(*db));
  return drop_hidden_albums(*db, filter.get(), std::move(albums));
}

Status reorder_section_tracks_cmd(AppState& state, std::string_view section_id, const std::vector<std::string>& track_ids) {
  // `db` is a guard: it must stay a named local so that the lock lasts until the store call in the
  // return statement has finished.
  auto db = TRY(records::lock_library(state));
  return reorder_section_tracks(*db, section_id, track_ids);
}

Result<bool> section_has_manual_order_cmd(AppState& state, std::string_view section_id) {
  auto db = TRY(records::lock_library(state));
  return section_has_manual_order(*db, section_id);
}

} // namespace vornix
