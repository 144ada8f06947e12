#pragma once

// References the front-end uses instead of raw paths: "vornix://" links and the path guard's
// "fh_"/"trk_" handles, and the inverse direction for stored pictures. Errors are the texts the
// front-end shows. Lock order: the library database before the path guard.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/core/app_link.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {

class TrackFilter;

inline constexpr std::string_view kEmptyReference = "Referencia vacia";
inline constexpr std::string_view kBadRelativePath = "Ruta relativa no valida";
inline constexpr std::string_view kOutsideDataDir = "Fuera de data_dir";

// A refusal of the path guard as the front-end reads it.
[[nodiscard]] std::string path_guard_error_text(const PathGuardError& error);

// A "vornix://" link to an existing file: a track's file (registered with the path guard), a track's
// cover, or a file under the base or the active data folder.
[[nodiscard]] Result<std::string> resolve_vornix_uri(AppState& state, std::string_view reference);
// A guard handle, a "vornix://" link or a plain path checked for reading.
[[nodiscard]] Result<std::string> resolve_file_reference(AppState& state, std::string_view text);

// The tracks listings must hide while the vault is locked; null when nothing is hidden. Takes the
// library database's lock, then asks the vault (the installed source) with the handle locked.
[[nodiscard]] Result<std::shared_ptr<const TrackFilter>> current_vault_filter(AppState& state);
// The same for a caller that already holds the library database's lock, or that reads on a read-only handle of
// the active library's file of its own (LibraryReadHandles).
[[nodiscard]] Result<std::shared_ptr<const TrackFilter>> vault_filter_for(AppState& state, Database& locked_db);

// What the vault answers through current_vault_filter. Until the vault exists nothing is hidden; tests
// install a stand-in. An empty source restores the built-in answer. Any thread.
using VaultFilterSource = std::function<Result<std::shared_ptr<const TrackFilter>>(AppState& state, Database& db)>;
void set_vault_filter_source(VaultFilterSource source);

} // namespace vornix
