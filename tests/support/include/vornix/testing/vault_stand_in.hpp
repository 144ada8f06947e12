#pragma once
// A stand-in for the locked vault: it hides one artist's tracks through the shell's vault filter seam,
// the way the vault hides the tracks of its private playlists and folders. For tests that link the
// database and the shell.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/db/stats_store.hpp"
#include "vornix/shell/references.hpp"

namespace vornix::testing {

class HideArtist final : public TrackFilter {
public:
  explicit HideArtist(std::string artist) : artist_(std::move(artist)) {}
  TrackFilterSql sql_for(std::string_view alias) const override {
    return {" AND " + std::string(alias) + ".artist != ?", {artist_}};
  }

private:
  std::string artist_;
};

// Until set_vault_filter_source({}) the vault hides the artist's tracks.
inline void hide_artist_in_vault(std::string artist) {
  auto filter = std::make_shared<const HideArtist>(std::move(artist));
  set_vault_filter_source([filter](AppState&, Database&) -> Result<std::shared_ptr<const TrackFilter>> { return filter; });
}

} // namespace vornix::testing
