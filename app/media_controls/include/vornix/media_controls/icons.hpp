#pragma once

// The media buttons' icons, drawn by a small anti-aliased rasteriser: white marks on a transparent
// 32 × 32 canvas (blue, green, red, alpha; rows top to bottom). No picture files are stored.

#include <array>
#include <cstdint>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr int kIconSize = 32;
using IconCanvas = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// The primitives, in single precision. Samples outside columns and rows 0..31 are dropped.
void composite_white(IconCanvas& c, int column, int row, float opacity);
void draw_line(IconCanvas& c, float x0, float y0, float x1, float y1, float radius, float opacity);
void fill_triangle(IconCanvas& c, float x0, float y0, float x1, float y1, float x2, float y2, float opacity);
void fill_rect(IconCanvas& c, float x0, float y0, float x1, float y1);
void draw_ring(IconCanvas& c);

// One of "play", "pause", "prev", "next", "star", "plus", "shuffle", "shuffle_on", "repeat",
// "repeat_on", "repeat_one", drawn afresh; another name is an error.
[[nodiscard]] Result<IconCanvas> draw_thumbbar_icon(std::string_view name);
// This thread's cached icon: drawn once per thread and name.
[[nodiscard]] Result<const IconCanvas*> thumbbar_icon(std::string_view name);
// The canvas in red, green, blue, alpha order, as toolkits take pixels.
[[nodiscard]] IconCanvas icon_rgba(const IconCanvas& c);

} // namespace vornix
