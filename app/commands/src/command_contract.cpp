// The table written out as the page may call it, for the check of the front-end's command declarations.

#include <string>

#include "vornix/base/json.hpp"
#include "vornix/commands/command_table.hpp"

namespace vornix {
namespace {

using Kind = json::Shape::Kind;

std::string_view kind_name(Kind k) {
  switch (k) {
  case Kind::Bool: return "bool";
  case Kind::Integer: return "integer";
  case Kind::Float: return "float";
  case Kind::Text: return "text";
  case Kind::List: return "list";
  case Kind::Map: return "map";
  case Kind::Record: return "record";
  case Kind::Any: return "any";
  case Kind::Other: return "other";
  }
  return "other";
}

json::Value shape_value(const json::Shape& s) {
  json::Value v = json::Value::object({{"kind", std::string(kind_name(s.kind))}});
  if (s.kind == Kind::Record) {
    json::Value fields = json::Value::array();
    for (const auto& f : s.fields)
      fields.items.push_back(
          json::Value::object({{"key", std::string(f.key)}, {"required", f.required}, {"shape", shape_value(f.shape)}}));
    v.set("fields", std::move(fields));
  }
  if (!s.entry.empty()) v.set("entry", shape_value(s.entry.front()));
  return v;
}

} // namespace

std::string command_contract_json(std::span<const CommandEntry> table, const std::shared_ptr<AppState>& state) {
  json::Value commands = json::Value::array();
  for (const auto& entry : table) {
    const auto shape = describe_command_args(entry, state);
    commands.items.push_back(json::Value::object({
        {"name", std::string(entry.name)},
        {"async", entry.kind != CommandKind::Sync},
        // A handler that takes no record reads no key: the page may send none.
        {"args", shape ? shape_value(*shape) : shape_value(json::Shape{.kind = Kind::Record})},
    }));
  }
  return json::to_text(json::Value::object({{"commands", std::move(commands)}}));
}

} // namespace vornix
