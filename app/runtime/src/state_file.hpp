#pragma once

// Loading and saving of the small whole-file state records of this module.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/runtime/runtime_env.hpp"

namespace vornix::state_file {

inline const Clock &clock_of(const RuntimeEnv &env) { return env.clock ? *env.clock : system_clock(); }

inline std::string now_text(const RuntimeEnv &env) { return rfc3339(clock_of(env).now()); }

inline void breadcrumb(const RuntimeEnv &env, std::string_view tag, const std::string &message) {
  if (env.breadcrumb) env.breadcrumb(tag, message);
}

inline const FileOps &ops_of(const RuntimeEnv &env) { return env.files.ops ? *env.files.ops : real_file_ops(); }

// One read, no retries; text that is not UTF-8 is a read error.
Result<std::string> read_once(const std::filesystem::path &path, const RuntimeEnv &env);

// Keeps a stamped copy of a damaged file beside it (keep_damaged_file_aside); failures ignored.
void keep_corrupt_copy(const std::filesystem::path &path, const RuntimeEnv &env);

// Writes the bytes through an atomic replace, one attempt each step, failures ignored.
void rewrite_once(const std::filesystem::path &path, std::string_view bytes, const RuntimeEnv &env);

// Load, change, save under the file's turn, so that two threads' changes never undo each other.
template <class T, class Load, class Save, class Change>
Status update(const std::filesystem::path& path, Load&& load, Save&& save, Change&& change) {
  const auto turn = take_file_turn(path);
  T value = load();
  change(value);
  return save(value);
}

// The loading rule shared by the runtime-state and health files: never fails, salvages what it can.
template <class T>
T load(const std::filesystem::path &dir, std::string_view file_name, std::string_view tag, const RuntimeEnv &env) {
  const std::filesystem::path path = dir / file_name;
  const std::string shown = path_to_text(path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return T{};
  auto text = read_once(path, env);
  if (!text) {
    breadcrumb(env, tag, "leer " + shown + ": " + text.error().to_string());
    return T{};
  }
  auto parsed = json::from_text<T>(*text);
  if (parsed) return std::move(*parsed);
  const std::string first_error = parsed.error().to_string();
  keep_corrupt_copy(path, env);
  if (auto cut = cut_json_after_last_brace(*text)) {
    if (auto salvaged = json::from_text<T>(*cut)) {
      rewrite_once(path, json::to_text(*salvaged, json::Style::Pretty), env);
      breadcrumb(env, tag, shown + " reparado tras error de parseo: " + first_error);
      return std::move(*salvaged);
    }
  }
  breadcrumb(env, tag, shown + " inválido, usando estado por defecto: " + first_error);
  return T{};
}

// write_json_atomic creates the data directory with its missing ancestors first.
template <class T>
Status save(const std::filesystem::path &dir, std::string_view file_name, const T &value, const RuntimeEnv &env) {
  return write_json_atomic(dir / file_name, json::to_text(value, json::Style::Pretty), env.files);
}

} // namespace vornix::state_file
