#include "vornix/profiles/private_names.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"

namespace vornix {

namespace {

struct Names {
  std::vector<std::string> seen;
  std::function<void(std::string_view)> sink;
};
Guarded<Names>& names() {
  static Guarded<Names> n;
  return n;
}

} // namespace

void set_profile_name_sink(std::function<void(std::string_view)> sink) {
  if (auto n = names().lock()) {
    (*n)->sink = std::move(sink);
    if ((*n)->sink)
      for (const auto& name : (*n)->seen) (*n)->sink(name);
  }
}

void note_profile_name(std::string_view name) {
  name = trim_white_space(name);
  if (name.empty()) return;
  if (auto n = names().lock()) {
    auto& seen = (*n)->seen;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return;
    seen.emplace_back(name);
    if ((*n)->sink) (*n)->sink(name);
  }
}

void note_profile_names(const ProfilesRegistry& registry) {
  for (const auto& entry : registry.profiles) note_profile_name(entry.display_name);
}

} // namespace vornix
