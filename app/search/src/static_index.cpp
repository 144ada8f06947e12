/*
 * Reads the JSON text of the index into one flat list of entries. The local structs mirror the
 * JSON, the Record specialisations tie its key names to their members, and read_static_index moves
 * the parsed strings over into StaticIndexEntry values. After that step only the presence of a
 * section tells a setting from a command.
 */
#include "vornix/search/static_index.hpp"

#include <tuple>

#include "vornix/base/json.hpp"

namespace vornix {
namespace {

// Exists only while reading. A field added here also needs its line in the matching Record and in
// the move to StaticIndexEntry below.
struct StaticSettingEntry {
  std::string id, section, label_es, label_en, hint_es, hint_en;
  std::vector<std::string> keywords;
};
struct StaticCommandEntry {
  std::string id, label_es, label_en, hint_es, hint_en;
  std::vector<std::string> keywords;
};
struct StaticIndexText {
  std::vector<StaticSettingEntry> settings;
  std::vector<StaticCommandEntry> commands;
};

} // namespace

// The specialisations stand outside the unnamed namespace because C++ wants them in a namespace
// that encloses the template. The quoted names are the camel-case keys of the JSON, not the member
// names.
template <>
struct json::Record<StaticSettingEntry> {
  static constexpr std::string_view name = "StaticSettingEntry";
  static constexpr auto fields = std::tuple{json::required("id", &StaticSettingEntry::id),
                                            json::required("section", &StaticSettingEntry::section),
                                            json::required("labelEs", &StaticSettingEntry::label_es),
                                            json::required("labelEn", &StaticSettingEntry::label_en),
                                            json::required("hintEs", &StaticSettingEntry::hint_es),
                                            json::required("hintEn", &StaticSettingEntry::hint_en),
                                            json::required("keywords", &StaticSettingEntry::keywords)};
};
// Has no "section", the one difference from a setting.
template <>
struct json::Record<StaticCommandEntry> {
  static constexpr std::string_view name = "StaticCommandEntry";
  static constexpr auto fields = std::tuple{json::required("id", &StaticCommandEntry::id),
                                            json::required("labelEs", &StaticCommandEntry::label_es),
                                            json::required("labelEn", &StaticCommandEntry::label_en),
                                            json::required("hintEs", &StaticCommandEntry::hint_es),
                                            json::required("hintEn", &StaticCommandEntry::hint_en),
                                            json::required("keywords", &StaticCommandEntry::keywords)};
};
template <>
struct json::Record<StaticIndexText> {
  static constexpr std::string_view name = "StaticIndexText";
  static constexpr auto fields = std::tuple{json::required("settings", &StaticIndexText::settings),
                                            json::required("commands", &StaticIndexText::commands)};
};

// Settings come first and commands after them, each list in the order of the text. The search
// relies on these positions as entry numbers and for breaking ties.
std::vector<StaticIndexEntry> read_static_index(std::string_view text) {
  auto read = json::from_text<StaticIndexText>(text);
  // A text that can't be read counts as an index without entries; the caller sees no error.
  if (!read) return {};
  std::vector<StaticIndexEntry> entries;
  entries.reserve(read->settings.size() + read->commands.size());
  for (auto& s : read->settings) {
    entries.push_back({.id = std::move(s.id),
                       .label_es = std::move(s.label_es),
                       .label_en = std::move(s.label_en),
                       .hint_es = std::move(s.hint_es),
                       .hint_en = std::move(s.hint_en),
                       .keywords = std::move(s.keywords),
                       .section = std::move(s.section)});
  }
  // The empty section set here is what later puts the entry into the command group.
  for (auto& c : read->commands) {
    entries.push_back({.id = std::move(c.id),
                       .label_es = std::move(c.label_es),
                       .label_en = std::move(c.label_en),
                       .hint_es = std::move(c.hint_es),
                       .hint_en = std::move(c.hint_en),
                       .keywords = std::move(c.keywords),
                       .section = std::nullopt});
  }
  return entries;
}

} // namespace vornix
