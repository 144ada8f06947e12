/*
 * Loads and saves the start-up members of the update state file while carrying through the
 * top-level members it does not know. Loading splits the parsed object into typed fields and the
 * rest; saving starts from that rest and sets the typed fields on it. Neither function takes the
 * file's turn, so a caller that loads, changes and saves has to keep other writers away itself.
 */
#include "vornix/runtime/update_state.hpp"

#include <string_view>
#include <utility>

#include "state_file.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSchemaVersions = "schema_versions";
constexpr std::string_view kIntegrityScore = "integrity_score";
constexpr std::string_view kLastRunVersion = "last_run_version";
constexpr std::string_view kLastSuccessfulUpdateAt = "last_successful_update_at";

// Must match what from_value reads and save_update_state writes: a name listed here but not
// handled there would vanish from the file at the next save.
bool is_named(std::string_view key) {
  return key == kSchemaVersions || key == kIntegrityScore || key == kLastRunVersion || key == kLastSuccessfulUpdateAt;
}

template <class T>
bool read_member(const json::Value& object, std::string_view key, T& out) {
  const json::Value* v = object.find(key);
  // An absent member is no error and leaves the default in place; only a present value of the
  // wrong type fails, and then out is untouched.
  if (v == nullptr) return true;
  auto read = json::read<T>(*v);
  if (!read) return false;
  out = std::move(*read);
  return true;
}

// Nothing when the value is not an update state whose named members have their types.
std::optional<VornixUpdateState> from_value(const json::Value& root) {
  if (!root.is_object()) return std::nullopt;
  VornixUpdateState state;
  state.others = json::Value::object();
  for (const auto& m : root.members)
    if (!is_named(m.key)) state.others.set(m.key, m.value);
  if (const json::Value* versions = root.find(kSchemaVersions)) {
    if (!versions->is_object()) return std::nullopt;
    SchemaVersions& s = state.schema_versions;
    if (!read_member(*versions, "database", s.database) || !read_member(*versions, "config", s.config) ||
        !read_member(*versions, "settings", s.settings))
      return std::nullopt;
    // Zero is replaced on reading, so a stored 0 becomes 37 and is written as 37 by the next save.
    if (s.database == 0) s.database = SchemaVersions{}.database;
  }
  if (!read_member(root, kIntegrityScore, state.integrity_score) || !read_member(root, kLastRunVersion, state.last_run_version) ||
      !read_member(root, kLastSuccessfulUpdateAt, state.last_successful_update_at))
    return std::nullopt;
  // Reached only when all named members that are present could be read; one wrong type rejects the
  // whole record, not just that member.
  return state;
}

} // namespace

Result<VornixUpdateState> load_update_state(const fs::path& root, const RuntimeEnv& env) {
  const fs::path path = root / kUpdateStateFile;
  std::error_code ec;
  if (!fs::exists(path, ec)) return VornixUpdateState{};
  // Unlike the shared loader, a read failure is returned to the caller, so defaults are not
  // mistaken for the file's content and saved over it.
  auto text = TRY_CTX("leer " + std::string(kUpdateStateFile), state_file::read_once(path, env));
  auto value = json::parse(text);
  bool cut_off = false;
  if (!value)
    if (auto cut = cut_json_after_last_brace(text)) {
      value = json::parse(*cut);
      // Set even when the cut text does not parse either; it is looked at only after a value was
      // obtained.
      cut_off = true;
    }
  if (value)
    if (auto state = from_value(*value)) {
      // What followed the object goes with the next save: its bytes are kept aside first.
      if (cut_off) state_file::keep_corrupt_copy(path, env);
      // The shortened state is not written back here; the file keeps its tail until the next save.
      return std::move(*state);
    }
  // Comes here for text that cannot be salvaged and also for valid JSON whose named members have
  // wrong types.
  state_file::keep_corrupt_copy(path, env);
  return VornixUpdateState{};
}

Status save_update_state(const fs::path& root, const VornixUpdateState& state, const RuntimeEnv& env) {
  // Works on a copy, so the caller's state is unchanged; a rest that is not an object is replaced
  // by an empty one.
  json::Value out = state.others.is_object() ? state.others : json::Value::object();
  // The file is the update machinery's too, whose reader refuses a record without these: a first write
  // carries their defaults, so a fresh installation's file is never kept aside as damaged.
  if (!out.find("channel")) out.set("channel", json::Value("stable"));
  if (!out.find("backups")) out.set("backups", json::Value::array());
  if (!out.find("changelog_dismissed")) out.set("changelog_dismissed", json::Value::array());
  json::Value versions = json::Value::object();
  // The signed 64-bit type holds the full range of the 32-bit versions.
  versions.set("database", json::Value(static_cast<std::int64_t>(state.schema_versions.database)));
  versions.set("config", json::Value(static_cast<std::int64_t>(state.schema_versions.config)));
  versions.set("settings", json::Value(static_cast<std::int64_t>(state.schema_versions.settings)));
  out.set(kSchemaVersions, std::move(versions));
  out.set(kIntegrityScore, json::Value(static_cast<std::int64_t>(state.integrity_score)));
  out.set(kLastRunVersion, json::Value(state.last_run_version));
  // The member is written even without a time, holding an empty value instead of being left out.
  out.set(kLastSuccessfulUpdateAt,
          state.last_successful_update_at ? json::Value(*state.last_successful_update_at) : json::Value());
  json::Writer w(true);
  w.value(out);
  return write_json_atomic(root / kUpdateStateFile, w.take(), env.files);
}

} // namespace vornix
