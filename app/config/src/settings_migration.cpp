#include "vornix/config/settings_migration.hpp"

#include <algorithm>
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

Status stamp_settings_schema_version(const fs::path &root, std::string_view file_name) {
  const fs::path file = root / file_name;
  std::error_code ec;
  const auto st = fs::status(file, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return {};

  auto text = TRY_CTX(fmt::format("leer {}", file_name), read_to_string_with_retry(file));
  auto value = TRY(parse_json_with_repair(text, file_name));
  if (value.is_object() && value.find("schema_version") == nullptr) value.set("schema_version", json::Value(1));
  return write_json_atomic(file, normalized_json_text(value));
}

} // namespace vornix
