/*
 * Runs a Python script and ffmpeg as child processes to write tags, dump them as JSON and
 * fingerprint the audio. Two mutagen_dump results, taken before and after a change, can go to
 * changed_members to see which keys it touched. A failed child process surfaces as a
 * std::runtime_error that names the file.
 */
#include "vornix/testing/tag_reader.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "vornix/testing/audio_fixtures.hpp"

namespace vornix::testing {

void tag_like_other_taggers(const std::filesystem::path& file, std::string_view dialect) {
  if (run_program({VORNIX_DEBIAN_PYTHON3, VORNIX_TAG_FIXTURES, "tag", file.string(), std::string(dialect)}) != 0)
    throw std::runtime_error("mutagen could not tag " + file.string());
}

void set_tag_with_mutagen(const std::filesystem::path& file, std::string_view key, std::string_view text) {
  if (run_program({VORNIX_DEBIAN_PYTHON3, VORNIX_TAG_FIXTURES, "set", file.string(), std::string(key), std::string(text)}) != 0)
    throw std::runtime_error("mutagen could not set " + std::string(key) + " of " + file.string());
}

json::Value mutagen_dump(const std::filesystem::path& file) {
  const auto text = program_output({VORNIX_DEBIAN_PYTHON3, VORNIX_TAG_FIXTURES, "dump", file.string()});
  if (!text) throw std::runtime_error("mutagen could not read " + file.string());
  auto v = json::parse(*text);
  if (!v) throw std::runtime_error("mutagen's dump does not parse: " + v.error().to_string());
  return std::move(*v);
}

std::vector<std::string> changed_members(const json::Value& before, const json::Value& after) {
  std::set<std::string> names;
  for (const auto& m : before.members) names.insert(m.key);
  for (const auto& m : after.members) names.insert(m.key);
  std::vector<std::string> out;
  // The set holds the keys of both sides, once each and sorted, so the result's order is
  // independent of member order. From {a:1, b:2} to {b:3, c:4} it gives a (gone), b (changed) and
  // c (new).
  for (const std::string& n : names) {
    const json::Value* a = before.find(n);
    const json::Value* b = after.find(n);
    if (a == nullptr || b == nullptr || !(*a == *b)) out.push_back(n);
  }
  return out;
}

std::string decoded_audio_md5(const std::filesystem::path& file) {
  // The hash covers decoded samples, not file bytes, so a rewrite that touches only tags keeps it.
  // "0:a" takes the audio streams alone, which leaves embedded cover pictures out.
  const auto text = program_output({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:a", "-f", "md5", "-"});
  if (!text) throw std::runtime_error("ffmpeg could not decode " + file.string());
  return *text;
}

} // namespace vornix::testing
