/*
 * Turns a track's tags into a file path below the music folder, following a template kept in the
 * configuration. Rendering cleans the tag values first and then puts them into the template, so
 * that a slash inside a tag cannot add a folder while the template's own slashes still do. The
 * rendered text is then split at those slashes and joined to the root piece by piece.
 */
#include <string>

#include "vornix/base/text.hpp"
#include "vornix/config/config.hpp"
#include "vornix/library/organize.hpp"

namespace vornix {
namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains its own placeholder is
  // not expanded again and the loop ends.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

} // namespace

// Forbidden characters are dropped, not replaced: "AC/DC" becomes "ACDC", and "Wait..." loses its
// trailing dots. The result is never empty unless kUnknownPathPart is.
std::string sanitize_path_component(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    // Control characters are left out too: a NUL would end the name early at the system call.
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      continue;
    kept.push_back(c);
  }
  std::string_view name = trim_white_space(kept);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.empty()) return std::string(kUnknownPathPart);
  // The cut can leave a blank at the new end, hence the second trim and the second check for an
  // empty name.
  name = trim_white_space(cut_at_character(name, kMaxPathPartBytes));
  return name.empty() ? std::string(kUnknownPathPart) : std::string(name);
}

std::string render_organize_template(std::string_view organize_template, const Track& track, std::string_view ext) {
  std::string out = organize_template_or_default(organize_template);
  const std::string title = sanitize_path_component(track.title);
  const std::string values[][2] = {
      {"{artist}", sanitize_path_component(track.artist.str())},
      {"{album}", sanitize_path_component(track.album.str())},
      {"{track}", title},
      {"{title}", title},
      {"{ext}", std::string(ext)},
      {"{year}", track.year ? std::to_string(*track.year) : std::string("Unknown")},
      {"{genre}", track.genre ? sanitize_path_component(track.genre->str()) : std::string("Unknown")},
  };
  // The extension goes in as the caller gave it, without the cleaning the tags get.
  for (const auto& [placeholder, value] : values) replace_all(out, placeholder, value);
  return out;
}

std::filesystem::path organize_destination(const std::filesystem::path& music_root, std::string_view rendered) {
  std::filesystem::path out = music_root;
  while (!rendered.empty()) {
    const auto slash = rendered.find('/');
    const auto part = rendered.substr(0, slash);
    rendered = slash == std::string_view::npos ? std::string_view{} : rendered.substr(slash + 1);
    // Dropping these pieces keeps the joined path from climbing out of the root: "A//../b.mp3"
    // gives A/b.mp3 below it.
    if (part.empty() || part == "." || part == "..") continue;
    out /= std::string(part);
  }
  return out;
}

std::string get_organize_template(const std::filesystem::path& data_dir) { return load_organize_template(data_dir); }

Result<std::string> set_organize_template(const std::filesystem::path& data_dir, std::string_view organize_template) {
  {
    // Held across both the load and the save, since the whole configuration is written back and
    // not the template alone.
    auto turn = take_config_turn(data_dir);
    auto config = load_config(data_dir);
    config.organize_template = organize_template_or_default(organize_template);
    TRY(save_config(data_dir, config));
  }
  return load_organize_template(data_dir);
}

} // namespace vornix
