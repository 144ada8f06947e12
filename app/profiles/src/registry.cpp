#include "vornix/profiles/registry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "paths_files.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/profiles/private_names.hpp"

namespace vornix {

namespace fs = std::filesystem;

std::string_view profile_kind_text(ProfileKind kind) { return kind == ProfileKind::Guest ? "guest" : "standard"; }

fs::path profiles_registry_path(const fs::path& data_dir) { return data_dir / kProfilesRegistryFileName; }

std::string profiles_registry_to_text(const ProfilesRegistry& registry) {
  return json::to_text(registry, json::Style::Pretty);
}

Result<ProfilesRegistry> parse_profiles_registry(std::string_view text) {
  auto reg = TRY(parse_strict_json<ProfilesRegistry>(text));
  if (reg.schema_version == 0) reg.schema_version = 1;
  return reg;
}

Result<ProfilesRegistry> load_profiles_registry(const fs::path& data_dir) {
  const fs::path path = profiles_registry_path(data_dir);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return ProfilesRegistry{};
  auto text = TRY_CTX(fmt::format("leer {}", path_to_text(path)), read_profile_text(path));
  auto reg = TRY_CTX(fmt::format("parsear {}", path_to_text(path)), parse_profiles_registry(text));
  note_profile_names(reg);
  return reg;
}

Status save_profiles_registry(const fs::path& data_dir, const ProfilesRegistry& registry, const FileEnv& files) {
  note_profile_names(registry); // a name created or renamed here is masked from now on
  const fs::path path = profiles_registry_path(data_dir);
  if (!load_profiles_registry(data_dir)) {
    if (auto kept = keep_damaged_file_aside(path, files); !kept)
      return fail(std::move(kept.error()).context(fmt::format("guardar copia de {}", path_to_text(path))));
  }
  return write_json_atomic(path, profiles_registry_to_text(registry), files);
}

const ProfileEntry* find_profile_entry(const ProfilesRegistry& registry, std::string_view id) {
  for (const auto& e : registry.profiles)
    if (e.id == id) return &e;
  return nullptr;
}

std::optional<ProfileEntry> find_profile_entry_copy(const ProfilesRegistry& registry, std::string_view id) {
  if (const auto* e = find_profile_entry(registry, id)) return *e;
  return std::nullopt;
}

void upsert_profile_entry(ProfilesRegistry& registry, ProfileEntry entry) {
  auto it = std::find_if(registry.profiles.begin(), registry.profiles.end(),
                         [&](const ProfileEntry& e) { return e.id == entry.id; });
  if (it != registry.profiles.end()) *it = std::move(entry);
  else registry.profiles.push_back(std::move(entry));
  std::stable_sort(registry.profiles.begin(), registry.profiles.end(),
                   [](const ProfileEntry& a, const ProfileEntry& b) { return a.sort_order < b.sort_order; });
}

void set_last_active_profile_id(ProfilesRegistry& registry, std::optional<std::string> id) {
  registry.last_active_profile_id = std::move(id);
}

} // namespace vornix

namespace vornix::json {

bool Codec<ProfileKind>::read(const Value& v, ProfileKind& out, Fail& f) {
  if (!v.is_string()) {
    f = invalid_type(v, expecting());
    return false;
  }
  if (v.text == "standard") out = ProfileKind::Standard;
  else if (v.text == "guest") out = ProfileKind::Guest;
  else {
    f = custom_fail(fmt::format("unknown variant `{}`, expected `standard` or `guest`", v.text), v.end);
    return false;
  }
  return true;
}

} // namespace vornix::json
