#pragma once

// The main configuration file, vornix_config.json, directly inside a data directory.
//
// Nothing is kept in memory: each operation reads the file afresh, and each change is a load, a
// change and a save of the whole record, made under the file's turn (take_config_turn) so that two
// changes in this process never undo each other. Between processes the later save wins. Every
// operation blocks its thread; any thread may call them.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/config/ingest_rules.hpp"
#include "vornix/config/profile_party.hpp"
#include "vornix/config/ui_config.hpp"
#include "vornix/config/watched_playlists.hpp"
#include "vornix/platform/folders.hpp" // default_music_root

namespace vornix {

inline constexpr std::string_view DEFAULT_ORGANIZE_TEMPLATE = "{artist}/{album}/{track}.{ext}";
inline constexpr std::string_view kConfigFileName = "vornix_config.json";
// The older name, read to fill gaps of the current file.
inline constexpr std::string_view kLegacyConfigFileName = "vornix-config.json";
// A file that does not parse is copied to "vornix_config.json.corrupt-<stamp>.bak" (keep_damaged_file_aside)
// before the defaults take its place.
// A save over a file that exists but cannot be read (or kept aside) is refused with this phrase.
inline constexpr std::string_view kConfigUnreadableNotReplaced = "no se reemplaza un archivo que no se pudo leer:";
inline constexpr std::string_view kMusicRootRefused = "carpeta de música no permitida";

struct VornixConfig {
  std::string music_root;
  std::string organize_template{DEFAULT_ORGANIZE_TEMPLATE};
  VornixProfileConfig profile;
  VornixThemeConfig theme;
  VornixPartyConfig party;
  VornixUiConfig ui;
  std::optional<std::string> post_ingest_script;
  std::vector<IngestRule> ingest_rules;
  std::vector<WatchedPlaylist> watched_playlists;
  bool telemetry_enabled = true;
  PlaylistWatchSchedulerConfig playlist_watch_scheduler;
};

// The configuration used when no readable file exists. Creates the default music folder; its
// music_root is "Vornix" when that folder cannot be had.
[[nodiscard]] VornixConfig default_config();

// Parses configuration text: a JSON object holding at least "music_root".
[[nodiscard]] Result<VornixConfig> parse_config_text(std::string_view text);
// Serialises the record as the file holds it: pretty, two-space indents, no final line break.
[[nodiscard]] std::string config_to_text(const VornixConfig &config);

// Reads and parses one file; nothing on any failure (missing, unreadable, not UTF-8, invalid).
[[nodiscard]] std::optional<VornixConfig> read_config_file(const std::filesystem::path &path);

// The data directory's configuration; never fails and never writes the configuration file.
// A current file that does not parse is kept aside (a stamped copy beside it) and the defaults are
// used; one that cannot be read at all (EACCES, EIO) gives the defaults too, and stays; gaps are
// filled from vornix-config.json; a blank music_root becomes the default music folder; a plain party
// password becomes its hash (in memory). `env` is the file-operation seam (its ops only).
[[nodiscard]] VornixConfig load_config(const std::filesystem::path& data_dir, const FileEnv& env = {});

// Creates the data directory (private) and writes the whole record through an atomic replace.
// Refuses, writing nothing, when the current file exists but cannot be read, or does not parse and
// cannot be kept aside: the user's settings are never replaced unseen. Afterwards a plain party
// password still kept by vornix-config.json is removed from that file.
[[nodiscard]] Status save_config(const std::filesystem::path& data_dir, const VornixConfig& config, const FileEnv& env = {});

// The process-wide turn on data_dir's configuration file; held around each load-change-save.
[[nodiscard]] std::unique_lock<std::mutex> take_config_turn(const std::filesystem::path& data_dir);

// One atomic read-modify-write of data_dir's configuration: under the file's turn, loads it afresh,
// lets `change` edit it and saves it whole. A failing `change` saves nothing and its error is
// returned; so is a save error. Every update of the file goes through here so that concurrent
// changes (polls, commands, the scheduler, other settings) never undo each other.
[[nodiscard]] Status update_config(const std::filesystem::path& data_dir, const std::function<Status(VornixConfig&)>& change);

// Replaces a plain party password by its hash: a stored hash wins and the plain text is dropped;
// otherwise a password that is not blank is hashed trimmed (a failed hash leaves none).
void normalize_party_password(VornixConfig &config);

// Load, set music_root, save. Refuses "/", system folders, any folder that holds the data directory
// or lies inside it, and a path that is not UTF-8 ("carpeta de música no permitida: <path>").
[[nodiscard]] Status set_config_music_root(const std::filesystem::path &data_dir, const std::filesystem::path &root);
// The refusals of set_config_music_root, checked without writing anything: the folder, then a current
// file that exists but cannot be read (which the save would refuse to replace).
[[nodiscard]] Status music_root_refusal(const std::filesystem::path& data_dir, const std::filesystem::path& root,
                                        const FileEnv& env = {});

// Load; create the configured music folder when it cannot be queried (failure ignored); return it.
[[nodiscard]] std::filesystem::path ensure_music_root(const std::filesystem::path &data_dir);

// The trimmed organize template, or DEFAULT_ORGANIZE_TEMPLATE when blank.
[[nodiscard]] std::string organize_template_or_default(std::string_view stored);
[[nodiscard]] std::string load_organize_template(const std::filesystem::path &data_dir);

// The trimmed post-ingest script; nothing when unset or blank.
[[nodiscard]] std::optional<std::string> get_post_ingest_script(const std::filesystem::path &data_dir);

// Stores the trimmed device id in ui.oxe_output_device_id; blank or absent stores null.
[[nodiscard]] Status set_config_output_device(const std::filesystem::path &data_dir, std::optional<std::string_view> device_id);

// A password that is not blank is hashed exactly as given into party.password_hash; blank or
// absent clears both party password members. A failed hash saves nothing.
[[nodiscard]] Status set_config_party_password(const std::filesystem::path &data_dir, std::optional<std::string_view> password);

} // namespace vornix

namespace vornix::json {

template <> struct Record<VornixConfig> {
  static constexpr std::string_view name = "VornixConfig";
  static constexpr auto fields = std::tuple{required("music_root", &VornixConfig::music_root),
                                            member("organize_template", &VornixConfig::organize_template),
                                            member("profile", &VornixConfig::profile),
                                            member("theme", &VornixConfig::theme),
                                            member("party", &VornixConfig::party),
                                            member("ui", &VornixConfig::ui),
                                            member("post_ingest_script", &VornixConfig::post_ingest_script),
                                            member("ingest_rules", &VornixConfig::ingest_rules),
                                            member("watched_playlists", &VornixConfig::watched_playlists),
                                            member("telemetry_enabled", &VornixConfig::telemetry_enabled),
                                            member("playlist_watch_scheduler", &VornixConfig::playlist_watch_scheduler)};
};

} // namespace vornix::json
