/*
 * Reads home layout entries from JSON in two shapes, an object with named fields or an array of
 * exactly two values, and converts them to the stored config type. The reader chooses a helper by
 * the kind of the value, and a helper stops at the first problem with the Fail filled in. Writing
 * converts the entry first and uses the config type's codec, so both types share one JSON form.
 */
#include "vornix/config/ui_config.hpp"

namespace vornix {

HomeLayoutItemConfig to_home_layout_item(const HomeLayoutItemDto& dto) { return {.id = dto.id, .visible = dto.visible}; }

std::vector<HomeLayoutItemConfig> to_home_layout(const std::vector<HomeLayoutItemDto>& dtos) {
  std::vector<HomeLayoutItemConfig> out;
  out.reserve(dtos.size());
  for (const auto& dto : dtos) out.push_back(to_home_layout_item(dto));
  return out;
}

std::string default_wallpaper_media_type() { return "image"; }

} // namespace vornix

namespace vornix::json {

namespace {

constexpr std::string_view kDtoArrayLength = "struct HomeLayoutItemDto with 2 elements";

bool read_dto_object(const Value& v, HomeLayoutItemDto& out, Fail& f) {
  bool seen_id = false;
  bool seen_visible = false;
  // Keys other than these two match neither branch and are ignored. After a false return, out may
  // already hold one of the fields.
  for (const auto& m : v.members) {
    if (m.key == "id") {
      if (seen_id) {
        f = duplicate_field("id", m.key_end);
        return false;
      }
      seen_id = true;
      if (!Codec<std::string>::read(m.value, out.id, f)) return false;
    } else if (m.key == "visible") {
      if (seen_visible) {
        f = duplicate_field("visible", m.key_end);
        return false;
      }
      seen_visible = true;
      if (!Codec<bool>::read(m.value, out.visible, f)) return false;
    }
  }
  // Absence is judged after the loop, so a fault in a present field is reported first: {"visible":
  // 1} fails on the type of visible, not on the missing id.
  if (!seen_id) {
    f = missing_field("id", v.end);
    return false;
  }
  if (!seen_visible) {
    f = missing_field("visible", v.end);
    return false;
  }
  return true;
}

// Elements are read before the length is judged, so a wrong first value is reported as such even
// in an array that is too long.
bool read_dto_array(const Value& v, HomeLayoutItemDto& out, Fail& f) {
  const auto n = v.items.size();
  if (n < 1) {
    f = invalid_length(0, kDtoArrayLength, v.end);
    return false;
  }
  if (!Codec<std::string>::read(v.items[0], out.id, f)) return false;
  if (n < 2) {
    f = invalid_length(1, kDtoArrayLength, v.end);
    return false;
  }
  if (!Codec<bool>::read(v.items[1], out.visible, f)) return false;
  if (n > 2) {
    f = invalid_length(n, "fewer elements in array", v.end);
    return false;
  }
  return true;
}

} // namespace

bool Codec<HomeLayoutItemDto>::read(const Value& v, HomeLayoutItemDto& out, Fail& f) {
  if (v.is_object()) return read_dto_object(v, out, f);
  if (v.is_array()) return read_dto_array(v, out, f);
  f = invalid_type(v, expecting());
  return false;
}

void Codec<HomeLayoutItemDto>::write(Writer& w, const HomeLayoutItemDto& item) {
  Codec<HomeLayoutItemConfig>::write(w, to_home_layout_item(item));
}

} // namespace vornix::json
