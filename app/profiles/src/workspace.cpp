/*
 * Turns a profile's workspace settings into JSON and back, and sets up the folders and first
 * settings file of a new profile. Reading goes through a field table that says which keys must be
 * present; writing spells the keys out by hand so that unset values leave no key. Creating a
 * profile derives its paths, makes the folders the file needs, then saves the settings and hands
 * the paths back.
 */
#include "vornix/profiles/workspace.hpp"

#include <fmt/format.h>

#include "paths_files.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/time.hpp"

namespace vornix {

namespace {
// The record rules applied to the file's members; writing is done by hand (conditional keys).
struct WorkspaceRecord : WorkspaceProfileConfig {};
} // namespace

} // namespace vornix

namespace vornix::json {

// The table hangs on the derived type so that the hand-written codec below can use the codec of
// WorkspaceRecord without calling itself. A new setting needs a row here and a matching key in
// write.
template <>
struct Record<WorkspaceRecord> {
  static constexpr std::string_view name = "WorkspaceProfileConfig";
  static constexpr auto fields = std::tuple{
      required("schema_version", &WorkspaceProfileConfig::schema_version),
      required("id", &WorkspaceProfileConfig::id),
      required("slug", &WorkspaceProfileConfig::slug),
      required("display_name", &WorkspaceProfileConfig::display_name),
      member("music_root", &WorkspaceProfileConfig::music_root),
      member("party", &WorkspaceProfileConfig::party),
      member("vault", &WorkspaceProfileConfig::vault),
      member("eula_accepted_version", &WorkspaceProfileConfig::eula_accepted_version),
      member("eula_implied_by_global", &WorkspaceProfileConfig::eula_implied_by_global),
      required("created_at", &WorkspaceProfileConfig::created_at),
      required("updated_at", &WorkspaceProfileConfig::updated_at)};
};

bool Codec<WorkspaceProfileConfig>::read(const Value& v, WorkspaceProfileConfig& out, Fail& f) {
  WorkspaceRecord rec;
  if (!Codec<WorkspaceRecord>::read(v, rec, f)) return false;
  // Only the base part is moved, and only after a full read, so a failed parse leaves out
  // untouched.
  out = static_cast<WorkspaceProfileConfig&&>(rec);
  return true;
}

void Codec<WorkspaceProfileConfig>::write(Writer& w, const WorkspaceProfileConfig& c) {
  w.begin_object();
  w.key("schema_version");
  w.uinteger(c.schema_version);
  w.key("id");
  w.string(c.id);
  w.key("slug");
  w.string(c.slug);
  w.key("display_name");
  w.string(c.display_name);
  if (c.music_root) {
    w.key("music_root");
    w.string(*c.music_root);
  }
  w.key("party");
  Codec<WorkspacePartyConfig>::write(w, c.party);
  w.key("vault");
  Codec<WorkspaceVaultConfig>::write(w, c.vault);
  if (c.eula_accepted_version) {
    w.key("eula_accepted_version");
    w.string(*c.eula_accepted_version);
  }
  // Written only when true; an absent key stands for false.
  if (c.eula_implied_by_global) {
    w.key("eula_implied_by_global");
    w.boolean(true);
  }
  w.key("created_at");
  w.string(c.created_at);
  w.key("updated_at");
  w.string(c.updated_at);
  w.end_object();
}

} // namespace vornix::json

namespace vornix {

namespace fs = std::filesystem;

// Each step adds its own context, so an error tells whether reading or parsing failed and for
// which path.
Result<WorkspaceProfileConfig> load_workspace_config(const fs::path& profile_json) {
  auto text = TRY_CTX(fmt::format("leer {}", path_to_text(profile_json)), read_profile_text(profile_json));
  auto config = TRY_CTX(fmt::format("parsear {}", path_to_text(profile_json)), parse_strict_json<WorkspaceProfileConfig>(text));
  return config;
}

Status save_workspace_config(const fs::path& profile_json, const WorkspaceProfileConfig& config) {
  return write_profile_file_atomic(profile_json, json::to_text(config, json::Style::Pretty));
}

Result<ProfilePaths> create_profile_workspace(const fs::path& data_dir, const ProfileEntry& entry) {
  ProfilePaths paths = profile_paths(data_dir, entry.id);
  TRY(ensure_profile_dirs(paths));
  // created_at is copied from the entry while updated_at is taken now, so the two can differ from
  // the start. A slug of "ana" gives the instance name "Vornix-ana".
  WorkspaceProfileConfig config{
      .schema_version = 1,
      .id = entry.id,
      .slug = entry.slug,
      .display_name = entry.display_name,
      .music_root = std::nullopt,
      .party = WorkspacePartyConfig{.instance_name = "Vornix-" + entry.slug, .password_set = false},
      .vault = WorkspaceVaultConfig{},
      .eula_accepted_version = std::nullopt,
      .eula_implied_by_global = false,
      .created_at = entry.created_at,
      .updated_at = rfc3339(system_clock().now()),
  };
  TRY(save_workspace_config(paths.profile_json, config));
  return paths;
}

} // namespace vornix
