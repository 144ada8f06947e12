#include "vornix/config/settings_migration.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "config_text.hpp"
#include "vornix/base/file_ops.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// In place, after a repeated key was cut to its last value.
void sort_members(json::Value& v) {
  for (auto& item : v.items) sort_members(item);
  for (auto& m : v.members) sort_members(m.value);
  std::ranges::sort(v.members, {}, &json::Value::Member::key);
}

json::Value sorted(json::Value v) {
  json::keep_last_members(v);
  sort_members(v);
  return v;
}

} // namespace

Result<json::Value> parse_json_with_repair(std::string_view text, std::string_view file_name) {
  auto first = json::parse(text);
  if (first) return first;
  auto cut = cut_json_after_last_brace(text);
  if (!cut) return fail(first.error());
  auto second = json::parse(*cut);
  if (second) return second;
  return fail(fmt::format("reparar {} tras error: {}", file_name, first.error().to_string()));
}

std::string normalized_json_text(const json::Value &value) {
  json::Writer w(true);
  w.value(sorted(value));
  return w.take();
}

namespace {

std::mutex& checks_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, SettingsFileCheck, std::less<>>& checks() {
  static std::map<std::string, SettingsFileCheck, std::less<>> table;
  return table;
}
SettingsFileCheck check_of(std::string_view file_name) {
  std::lock_guard lock(checks_mutex());
  auto it = checks().find(file_name);
  return it == checks().end() ? SettingsFileCheck{} : it->second;
}

// A key given twice anywhere in the value: which one its reader takes is not for the marking to settle.
std::optional<std::string> repeated_key(const json::Value& v) {
  std::set<std::string_view> seen;
  for (const auto& m : v.members)
    if (!seen.insert(m.key).second) return m.key;
  for (const auto& m : v.members)
    if (auto inner = repeated_key(m.value)) return inner;
  for (const auto& item : v.items)
    if (auto inner = repeated_key(item)) return inner;
  return std::nullopt;
}

} // namespace

void set_settings_file_check(std::string_view file_name, SettingsFileCheck check) {
  std::lock_guard lock(checks_mutex());
  if (check) checks().insert_or_assign(std::string(file_name), std::move(check));
  else if (auto it = checks().find(file_name); it != checks().end()) checks().erase(it);
}

Status stamp_settings_schema_version(const fs::path &root, std::string_view file_name) {
  const fs::path file = root / file_name;
  std::error_code ec;
  const auto st = fs::status(file, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return {};
  const auto left = [&](std::string why) {
    return fail(fmt::format("{} no se marca ({}): queda como está para su lector", file_name, why));
  };
  if (const auto size = fs::file_size(file, ec); !ec && size > kSettingsFileMaxBytes)
    return left(fmt::format("mide {} bytes", size));

  auto text = TRY_CTX(fmt::format("leer {}", file_name), read_to_string_with_retry(file));
  auto value = json::parse(text);
  if (!value) return left(value.error().to_string());
  if (!value->is_object()) return left("no es un objeto JSON");
  if (auto key = repeated_key(*value)) return left(fmt::format("la clave \"{}\" aparece dos veces", *key));
  if (value->find("schema_version") != nullptr) return {};
  // A file its own reader would not take whole (vault.json without its members) is not marked either: the bytes
  // it keeps aside are the user's.
  if (auto whole = check_of(file_name); whole && !whole(*value)) return {};
  value->set("schema_version", json::Value(1));
  return write_json_atomic(file, normalized_json_text(*value));
}

} // namespace vornix
