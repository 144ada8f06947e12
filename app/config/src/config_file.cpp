/*
 * Loads and saves the configuration file of a data folder. A load always returns a configuration:
 * the current file or the defaults, with gaps filled from the legacy file and a plain party
 * password turned into a hash. A save first re-reads what is on disk, refuses to replace a file it
 * cannot read, and keeps a copy of a damaged one. Neither takes the lock, so a read-modify-write
 * goes through update_config or holds take_config_turn across both calls.
 */
#include "vornix/config/config.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "config_text.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/core/path_guard.hpp"

namespace vornix {
namespace fs = std::filesystem;
using config_detail::is_blank;
using config_detail::path_text;

namespace {

// What reading one configuration file gave.
struct FileRead {
  // Missing and Unreadable are kept apart because a save may create a missing file but must not
  // replace one that exists and could not be read. Invalid means the bytes were read but are not
  // UTF-8 or not a configuration.
  enum class Outcome { Missing, Unreadable, Invalid, Ok };
  Outcome outcome = Outcome::Missing;
  std::string bytes; // the file's content when it was read
  std::optional<VornixConfig> config;
  Error error;
};

FileRead read_config_detailed(const fs::path& path, const FileEnv& env = {}) {
  FileRead r;
  (void)make_file_private(path);
  auto bytes = ops_of(env).read_file(path);
  if (!bytes) {
    r.outcome = bytes.error().not_found() ? FileRead::Outcome::Missing : FileRead::Outcome::Unreadable;
    r.error = bytes.error();
    return r;
  }
  r.bytes.assign(bytes->begin(), bytes->end());
  if (!is_valid_utf8(r.bytes)) {
    r.outcome = FileRead::Outcome::Invalid;
    r.error = Error("texto no UTF-8");
    return r;
  }
  auto parsed = parse_config_text(r.bytes);
  if (!parsed) {
    r.outcome = FileRead::Outcome::Invalid;
    r.error = parsed.error();
    return r;
  }
  r.outcome = FileRead::Outcome::Ok;
  r.config = std::move(*parsed);
  return r;
}

// Keeps the bytes of a current file that does not read, so that the next save (which writes the
// defaults) cannot silently wipe the user's settings. Each damaged version gets a copy of its own.
Status keep_corrupt_copy(const fs::path& data_dir, const FileRead& read, const FileEnv& env) {
  auto copy = keep_damaged_file_aside(data_dir / kConfigFileName, env);
  if (!copy) {
    std::fprintf(stderr, "[config] copia de %s no guardada: %s\n", std::string(kConfigFileName).c_str(),
                 copy.error().to_string().c_str());
    // load_config ignores this failure, while save_config gives up rather than replace a damaged
    // file that has no copy.
    return fail(std::move(copy.error()));
  }
  std::fprintf(stderr, "[config] %s no se pudo leer (%s); copia en %s\n", std::string(kConfigFileName).c_str(),
               read.error.to_string().c_str(), path_text(*copy).c_str());
  return {};
}

// The current file wins; the older one supplies only what is absent. If the current file has no
// language and the older one has "es", the result is "es"; a present value stays, even an empty
// text. A blank music_root, the default organize template and an empty wallpaper history also
// count as absent.
void fill_gaps(VornixConfig &cur, const VornixConfig &old) {
  if (is_blank(cur.music_root) && !is_blank(old.music_root)) cur.music_root = old.music_root;
  if (cur.organize_template == DEFAULT_ORGANIZE_TEMPLATE && old.organize_template != DEFAULT_ORGANIZE_TEMPLATE)
    cur.organize_template = old.organize_template;

  auto take = [](auto &mine, const auto &theirs) {
    if (!mine) mine = theirs;
  };
  take(cur.theme.accent_color, old.theme.accent_color);
  take(cur.theme.mode, old.theme.mode);
  take(cur.theme.font_family, old.theme.font_family);
  take(cur.theme.grid_density, old.theme.grid_density);
  take(cur.theme.wallpaper_path, old.theme.wallpaper_path);
  take(cur.theme.glass_intensity, old.theme.glass_intensity);
  take(cur.ui.home_layout, old.ui.home_layout);
  take(cur.ui.home_page, old.ui.home_page);
  take(cur.ui.language, old.ui.language);
  take(cur.ui.volume, old.ui.volume);
  take(cur.ui.show_stats_on_home, old.ui.show_stats_on_home);
  if ((!cur.ui.wallpaper_history || cur.ui.wallpaper_history->empty()) && old.ui.wallpaper_history)
    cur.ui.wallpaper_history = old.ui.wallpaper_history;
}

// The older file is never read for the party section, so a plain password left in it serves
// nothing and only keeps a secret in the clear: once the current file has been written, that
// member is removed from the older file. Everything else in it stays as it was.
void scrub_legacy_party_password(const fs::path &data_dir) {
  const fs::path legacy = data_dir / kLegacyConfigFileName;
  auto text = real_file_ops().read_file(legacy);
  if (!text) return;
  auto root = json::parse(std::string_view(reinterpret_cast<const char *>(text->data()), text->size()));
  if (!root || !root->is_object()) return;
  bool changed = false;
  for (auto &m : root->members) {
    if (m.key != "party" || !m.value.is_object()) continue;
    for (const auto &pm : m.value.members)
      if (pm.key == "password" && !pm.value.is_null()) changed = true;
    // Erased only after the scan, since removing a member during the loop could invalidate its
    // iterators.
    if (changed) m.value.erase("password");
  }
  if (!changed) return;
  json::Writer w(true);
  w.value(*root);
  // Only logged: the current file is already saved by now, so save_config still succeeds.
  if (auto s = write_json_atomic(legacy, w.take()); !s)
    std::fprintf(stderr, "[config] %s conserva una contraseña en claro: %s\n", std::string(kLegacyConfigFileName).c_str(),
                 s.error().to_string().c_str());
}

} // namespace

VornixConfig default_config() {
  VornixConfig c;
  auto root = default_music_root();
  c.music_root = root ? path_text(*root) : std::string("Vornix");
  return c;
}

Result<VornixConfig> parse_config_text(std::string_view text) {
  auto value = TRY(json::parse(text));
  // The array form that records otherwise allow is not a configuration file.
  if (!value.is_object()) return fail(json::to_error(json::invalid_type(value, "struct VornixConfig")));
  return json::read<VornixConfig>(value);
}

std::string config_to_text(const VornixConfig &config) { return json::to_text(config, json::Style::Pretty); }

std::optional<VornixConfig> read_config_file(const fs::path &path) {
  auto r = read_config_detailed(path);
  if (r.outcome != FileRead::Outcome::Ok) return std::nullopt;
  return std::move(r.config);
}

VornixConfig load_config(const fs::path& data_dir, const FileEnv& env) {
  auto current = read_config_detailed(data_dir / kConfigFileName, env);
  // A failed copy does not stop the load; save_config tries again before it replaces the file.
  if (current.outcome == FileRead::Outcome::Invalid) (void)keep_corrupt_copy(data_dir, current, env);
  if (current.outcome == FileRead::Outcome::Unreadable)
    std::fprintf(stderr, "[config] %s no se pudo leer (%s); se usan los valores por defecto sin reemplazarlo\n",
                 std::string(kConfigFileName).c_str(), current.error.to_string().c_str());
  VornixConfig config = current.outcome == FileRead::Outcome::Ok ? std::move(*current.config) : default_config();

  // Also applies when the defaults are in use, so legacy theme settings survive a missing current
  // file.
  if (auto older = read_config_file(data_dir / kLegacyConfigFileName)) fill_gaps(config, *older);

  // Comes after the legacy file has had its chance to supply a folder. The result may still be
  // empty when no default folder is found.
  if (is_blank(config.music_root)) {
    auto root = default_music_root();
    config.music_root = root ? path_text(*root) : std::string();
  }
  normalize_party_password(config);
  return config;
}

std::unique_lock<std::mutex> take_config_turn(const fs::path& data_dir) { return take_file_turn(data_dir / kConfigFileName); }

// An error from change ends the call before the save, so its edits are dropped. change must not
// take the turn for the same folder itself, since the mutex is not recursive.
Status update_config(const fs::path& data_dir, const std::function<Status(VornixConfig&)>& change) {
  const auto turn = take_config_turn(data_dir);
  auto config = load_config(data_dir);
  TRY(change(config));
  return save_config(data_dir, config);
}

Status save_config(const fs::path& data_dir, const VornixConfig& config, const FileEnv& env) {
  // What is there now must be readable, or kept aside, before anything replaces it.
  const fs::path file = data_dir / kConfigFileName;
  // Read again instead of relying on the caller's load, because the file may have changed or been
  // damaged since.
  auto current = read_config_detailed(file, env);
  if (current.outcome == FileRead::Outcome::Unreadable)
    return fail(std::move(current.error).context(fmt::format("{} {}", kConfigUnreadableNotReplaced, path_text(file))));
  if (current.outcome == FileRead::Outcome::Invalid)
    TRY_CTX(fmt::format("{} {}", kConfigUnreadableNotReplaced, path_text(file)), keep_corrupt_copy(data_dir, current, env));
  TRY_CTX(path_text(data_dir), create_private_directories(data_dir));
  TRY(write_json_atomic(file, config_to_text(config), env));
  scrub_legacy_party_password(data_dir);
  return {};
}

// An existing hash wins over a plain password. Otherwise " abc " is trimmed and "abc" is hashed,
// and a blank one leaves no password set. The hash exists only in memory until a save follows, so
// until then each load computes a new one with a fresh salt.
void normalize_party_password(VornixConfig &config) {
  auto &party = config.party;
  if (party.password_hash) {
    party.password.reset();
    return;
  }
  // Cleared before anything else, so no return below can leave the plain text in the
  // configuration.
  auto plain = std::exchange(party.password, std::nullopt);
  if (!plain) return;
  auto trimmed = trim_white_space(*plain);
  if (trimmed.empty()) return;
  if (auto hash = hash_party_password(trimmed)) party.password_hash = std::move(*hash);
}

// Tells in advance whether a root would be turned down, without storing it. A missing or invalid
// file passes, because save_config can create the one and keep a copy of the other.
Status music_root_refusal(const fs::path& data_dir, const fs::path& root, const FileEnv& env) {
  // The configuration is UTF-8 text: a folder whose name is not could not be stored as it is.
  if (is_forbidden_music_root(root, data_dir) || !is_valid_utf8(root.native()))
    return fail(fmt::format("{}: {}", kMusicRootRefused, path_text(root)));
  const fs::path file = data_dir / kConfigFileName;
  if (auto current = read_config_detailed(file, env); current.outcome == FileRead::Outcome::Unreadable)
    return fail(std::move(current.error).context(fmt::format("{} {}", kConfigUnreadableNotReplaced, path_text(file))));
  return {};
}

Status set_config_music_root(const fs::path &data_dir, const fs::path &root) {
  if (is_forbidden_music_root(root, data_dir) || !is_valid_utf8(root.native()))
    return fail(fmt::format("{}: {}", kMusicRootRefused, path_text(root)));
  return update_config(data_dir, [&](VornixConfig& config) -> Status {
    config.music_root = path_text(root);
    return {};
  });
}

fs::path ensure_music_root(const fs::path &data_dir) {
  const fs::path root = load_config(data_dir).music_root;
  std::error_code ec;
  (void)fs::status(root, ec);
  // Creation is best effort: its error is dropped and the path is returned either way, so callers
  // cannot take the folder's existence for granted.
  if (ec) {
    std::error_code ignored;
    fs::create_directories(root, ignored);
  }
  return root;
}

std::string organize_template_or_default(std::string_view stored) {
  auto t = trim_white_space(stored);
  return t.empty() ? std::string(DEFAULT_ORGANIZE_TEMPLATE) : std::string(t);
}

std::string load_organize_template(const fs::path &data_dir) {
  return organize_template_or_default(load_config(data_dir).organize_template);
}

std::optional<std::string> get_post_ingest_script(const fs::path &data_dir) {
  auto script = load_config(data_dir).post_ingest_script;
  if (!script) return std::nullopt;
  auto t = trim_white_space(*script);
  // A script made only of white space counts as none.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Status set_config_output_device(const fs::path &data_dir, std::optional<std::string_view> device_id) {
  return update_config(data_dir, [&](VornixConfig& config) -> Status {
    // No value, an empty id and a blank id all store no device, which stands for the system
    // default.
    auto id = device_id ? trim_white_space(*device_id) : std::string_view{};
    config.ui.oxe_output_device_id = id.empty() ? std::nullopt : std::optional<std::string>(id);
    return {};
  });
}

Status set_config_party_password(const fs::path &data_dir, std::optional<std::string_view> password) {
  return update_config(data_dir, [&](VornixConfig& config) -> Status {
    if (password && !is_blank(*password)) {
      // A hashing failure returns from the lambda, so update_config skips the save and the stored
      // hash stays.
      config.party.password_hash = TRY(hash_party_password(*password));
    } else {
      config.party.password_hash.reset();
    }
    config.party.password.reset();
    return {};
  });
}

} // namespace vornix
