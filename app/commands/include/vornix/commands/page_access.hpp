#pragma once
// The page's file rule over the running state, as every door asks it: the window's asset scheme, the test
// bridge's file route and the text-file commands.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/assets/local_files.hpp"

namespace vornix {

struct AppState;

// The rule for this moment: the base and active data folders and the music folder as they are now, the active
// library's rows and the files picked in dialogs (and `also_picked`, a canonical path the user chose another way for
// this one request). It refers to `state`, so it lives no longer than one request.
[[nodiscard]] assets::PageFileRules page_file_rules(AppState& state, std::optional<std::filesystem::path> also_picked = {});

// How the rule's refusals read: what the page would read, take in or show; what it would write or work in.
inline constexpr std::string_view kProtectedReadText = "acceso denegado: Fuera de directorios autorizados de Vornix";
inline constexpr std::string_view kProtectedWriteText = "acceso denegado: Escritura fuera de directorios Vornix";
[[nodiscard]] std::string_view page_refusal_text(assets::PageUse use);

// The one door for a file or folder that a command takes from the page: a handle the path guard issued, a
// "vornix://" reference, or a path (absolute as the dialogs hand them over; a relative one is taken from the data
// folder). Resolved, then admitted by page_file_rules for `use`. Gives the canonical path, or for View the path as it
// was found (the page may know a file by a linked folder above it). Refusals are the resolvers' texts ("Referencia
// vacia", "No existe: …", a path guard refusal) and, when the rule says no, page_refusal_text(use).
[[nodiscard]] std::expected<std::filesystem::path, std::string> page_path(AppState& state, std::string_view reference,
                                                                          assets::PageUse use);

// A folder the user typed in the window to import, taken as a pick of that one folder for this request: it must be
// an absolute path of an existing folder, and the rule for Source then applies as to a folder picked in the dialog
// (no system folder, nothing inside the data folders). The typed text grants nothing beyond this import.
[[nodiscard]] std::expected<std::filesystem::path, std::string> page_typed_folder(AppState& state, std::string_view typed);

// A value the page stores to show later (a wallpaper, a profile picture, an album's cover): when it names a file
// (as page_path would find it), the page must be allowed to view that file; text that names no file is left to the
// command. Refuses with kProtectedReadText.
[[nodiscard]] std::expected<void, std::string> page_view_value(AppState& state, std::string_view value);
// The same for a file the command itself found for such a value.
[[nodiscard]] std::expected<void, std::string> page_may_view(AppState& state, const std::filesystem::path& file);

// A plain path that names nothing on the disk, or a relative one (which names nothing the page can know). A command
// that always answered "not there" for such a text keeps its answer when page_path refuses it; anything else the
// door refuses gets the door's answer.
[[nodiscard]] bool page_text_names_nothing(std::string_view reference);

// A file the page may view. A library file (a track's audio or cover) has passed the vault's door rule: refused
// while the locked vault hides its track, and a sealed one comes opened in `opened` (the door serves those bytes,
// never the file's).
struct PageAsset {
  std::filesystem::path file;
  std::optional<std::vector<std::uint8_t>> opened;
};
[[nodiscard]] std::optional<PageAsset> page_asset(AppState& state, std::string_view url_path);

// The file an asset address names ("/" + the percent-encoded absolute path, as the window's asset scheme and the
// bridge's file route take it) when the rule and the vault let the page view it; nothing otherwise.
[[nodiscard]] std::optional<std::filesystem::path> page_asset_file(AppState& state, std::string_view url_path);

} // namespace vornix
