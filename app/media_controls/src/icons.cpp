// The icon rasteriser. Everything is single precision and rounds halves away from zero, so every
// thread draws the same bytes.

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "vornix/media_controls/icons.hpp"

namespace vornix {
namespace {

// Draws the button icons from lines, triangles and rectangles on a 32 by 32 canvas of four bytes
// per pixel. An icon's name selects its shapes; these walk over samples or pixels and end in
// composite_white, which blends, or set_white, which overwrites. Both ignore positions outside the
// canvas, so shapes need no clipping of their own. Finished icons are kept in a cache per thread,
// and icon_rgba gives a copy in the other channel order.
int iround(float v) { return static_cast<int>(std::round(v)); }
std::uint8_t byte_of(float v) { return static_cast<std::uint8_t>(std::clamp(iround(v), 0, 255)); }
bool inside(int column, int row) { return column >= 0 && column < kIconSize && row >= 0 && row < kIconSize; }

void set_white(IconCanvas& c, int column, int row) {
  if (!inside(column, row)) return;
  // A row takes 128 bytes and a pixel 4: column 3 of row 2 starts at 2 * 128 + 3 * 4 = 268.
  const std::size_t at = static_cast<std::size_t>(row) * 128 + static_cast<std::size_t>(column) * 4;
  std::fill_n(c.begin() + static_cast<std::ptrdiff_t>(at), 4, std::uint8_t{255});
}

void draw_repeat_glyph(IconCanvas& c, float o) {
  draw_line(c, 9.5f, 13, 21.5f, 13, 1.55f, o);
  draw_line(c, 21.5f, 13, 21.5f, 19, 1.55f, o);
  draw_line(c, 21.5f, 19, 9.5f, 19, 1.55f, o);
  draw_line(c, 9.5f, 19, 9.5f, 13, 1.55f, o);
  fill_triangle(c, 18.5f, 9.5f, 24, 13, 18.5f, 16.5f, o);
  fill_triangle(c, 12.5f, 15.5f, 7, 19, 12.5f, 22.5f, o);
}

void draw_shuffle_glyph(IconCanvas& c, float o) {
  draw_line(c, 7, 10.5f, 13.5f, 16, 1.55f, o);
  draw_line(c, 13.5f, 16, 23, 10.5f, 1.55f, o);
  draw_line(c, 7, 21.5f, 13.5f, 16, 1.55f, o);
  draw_line(c, 13.5f, 16, 23, 21.5f, 1.55f, o);
  fill_triangle(c, 21, 8, 25.5f, 10.5f, 21, 13, o);
  fill_triangle(c, 21, 19, 25.5f, 21.5f, 21, 24, o);
}

void draw_star(IconCanvas& c, float o) {
  float x[10];
  float y[10];
  for (int k = 0; k < 10; ++k) {
    // Starts at the top, as y grows downwards, and turns 36 degrees per point. Even points lie on
    // the outer radius and odd ones on the inner: k = 0 gives (16, 7.5), k = 5 gives (16, 19.8).
    const float angle = static_cast<float>(k) * 3.1415927f / 5 - 1.5707964f;
    const float radius = k % 2 == 0 ? 8.5f : 3.8f;
    x[k] = 16 + radius * std::cos(angle);
    y[k] = 16 + radius * std::sin(angle);
  }
  for (int k = 0; k < 10; ++k) draw_line(c, x[k], y[k], x[(k + 1) % 10], y[(k + 1) % 10], 1.25f, o);
}

} // namespace

void composite_white(IconCanvas& c, int column, int row, float s) {
  if (!inside(column, row)) return;
  std::uint8_t* px = c.data() + static_cast<std::size_t>(row) * 128 + static_cast<std::size_t>(column) * 4;
  const float d = static_cast<float>(px[3]) / 255;
  // White of strength s laid over a pixel of alpha d, with colour not premultiplied. On an empty
  // pixel s = 0.5 gives out = 0.5, colour 255 and alpha 128. The early return below also keeps the
  // division by out away from zero.
  const float out = (1 - s) * d + s;
  if (out < 0.01f) return;
  for (int i = 0; i < 3; ++i) px[i] = byte_of((static_cast<float>(px[i]) / 255 * d * (1 - s) + s) / out * 255);
  px[3] = byte_of(out * 255);
}

void draw_line(IconCanvas& c, float x0, float y0, float x1, float y1, float radius, float opacity) {
  const float dx = x1 - x0;
  const float dy = y1 - y0;
  const float len = std::max(std::sqrt(dx * dx + dy * dy), 1.0f);
  const int n = static_cast<int>(4 * len);
  const float o = std::clamp(opacity, 0.35f, 1.0f);
  for (int k = 0; k <= n; ++k) {
    const float t = static_cast<float>(k) / static_cast<float>(n);
    const float px = x0 + dx * t;
    const float py = y0 + dy * t;
    for (int i = -2; i <= 2; ++i) {
      const int row = iround(py + static_cast<float>(i) * (dx / len) * 0.45f);
      if (row > 31) continue;
      for (int j = -2; j <= 2; ++j) {
        // The distance is counted in brush steps of 0.45 pixel, not in pixels. With radius 1.55
        // the centre weighs 1, a direct neighbour about 0.35, a diagonal one about 0.09, and two
        // steps away is outside.
        const float dist = std::sqrt(static_cast<float>(i * i + j * j));
        if (dist > radius) continue;
        const float w = std::clamp(1 - dist / radius, 0.0f, 1.0f);
        if (w <= 0.01f) continue;
        const int column = iround(px + static_cast<float>(j) * (-dy / len) * 0.45f);
        composite_white(c, column, row, static_cast<float>(byte_of(w * o * 255)) / 255);
      }
    }
  }
}

void fill_triangle(IconCanvas& c, float x0, float y0, float x1, float y1, float x2, float y2, float opacity) {
  // Twice the signed area. Dividing the edge values by it makes them positive inside for either
  // winding; a nearly flat triangle is dropped here, before it could divide by almost zero.
  const float a = (y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0);
  if (std::fabs(a) < 0.5f) return;
  const float sample = static_cast<float>(byte_of(std::clamp(opacity, 0.35f, 1.0f) * 255)) / 255;
  const int c0 = static_cast<int>(std::floor(std::min({x0, x1, x2})));
  const int c1 = static_cast<int>(std::ceil(std::max({x0, x1, x2})));
  const int r0 = static_cast<int>(std::floor(std::min({y0, y1, y2})));
  const int r1 = static_cast<int>(std::ceil(std::max({y0, y1, y2})));
  for (int r = r0; r <= r1; ++r) {
    if (iround(static_cast<float>(r) + 0.5f) > 31) continue;
    for (int col = c0; col <= c1; ++col) {
      const float px = static_cast<float>(col) + 0.5f;
      const float py = static_cast<float>(r) + 0.5f;
      const float e0 = ((py - y0) * (x1 - x0) - (px - x0) * (y1 - y0)) / a;
      const float e1 = ((py - y1) * (x2 - x1) - (px - x1) * (y2 - y1)) / a;
      // e0, e1 and 1 - e0 - e1 are the point's three weights; the small tolerance keeps points
      // lying just on an edge.
      if (e0 >= -0.02f && e1 >= -0.02f && 1 - e0 - e1 >= -0.02f) composite_white(c, iround(px), iround(py), sample);
    }
  }
}

void fill_rect(IconCanvas& c, float x0, float y0, float x1, float y1) {
  for (int r = static_cast<int>(std::floor(y0)); r <= static_cast<int>(std::ceil(y1)); ++r) {
    for (int col = static_cast<int>(std::floor(x0)); col <= static_cast<int>(std::ceil(x1)); ++col) {
      // The half rounds up, so cell 12 is written at column 13. The pause bar from 12 to 14.8
      // covers cells 12 to 15, hence columns 13 to 16; the second bar takes 18 to 21, leaving
      // column 17 as the gap.
      set_white(c, iround(static_cast<float>(col) + 0.5f), iround(static_cast<float>(r) + 0.5f));
    }
  }
}

void draw_ring(IconCanvas& c) {
  // Each chord is about a quarter of a pixel long, and the last one ends where the first began,
  // closing the ring.
  for (int i = 0; i < 276; ++i) {
    const float a0 = static_cast<float>(i) / 276 * 6.2831855f;
    const float a1 = static_cast<float>(i + 1) / 276 * 6.2831855f;
    draw_line(c, 16 + 11.5f * std::cos(a0), 16 + 11.5f * std::sin(a0), 16 + 11.5f * std::cos(a1), 16 + 11.5f * std::sin(a1),
              1.15f, 1);
  }
}

Result<IconCanvas> draw_thumbbar_icon(std::string_view name) {
  IconCanvas c{};
  if (name == "play") {
    draw_ring(c);
    fill_triangle(c, 13.5f, 10.5f, 13.5f, 21.5f, 23.5f, 16, 1);
  } else if (name == "pause") {
    draw_ring(c);
    fill_rect(c, 12, 11, 14.8f, 21);
    fill_rect(c, 17.2f, 11, 20, 21);
  } else if (name == "prev") {
    fill_rect(c, 9, 10, 11, 22);
    fill_triangle(c, 21, 10, 21, 22, 13, 16, 1);
  } else if (name == "next") {
    fill_rect(c, 21, 10, 23, 22);
    fill_triangle(c, 11, 10, 11, 22, 19, 16, 1);
  } else if (name == "star") {
    draw_star(c, 0.62f);
  } else if (name == "plus") {
    draw_line(c, 16, 9, 16, 23, 1.55f, 1);
    draw_line(c, 9, 16, 23, 16, 1.55f, 1);
  } else if (name == "shuffle" || name == "shuffle_on") {
    draw_shuffle_glyph(c, name == "shuffle" ? 0.62f : 1.0f);
  } else if (name == "repeat" || name == "repeat_on" || name == "repeat_one") {
    draw_repeat_glyph(c, name == "repeat" ? 0.62f : 1.0f);
    if (name == "repeat_one") {
      // A solid disc over the finished glyph, so it must come after it. Offsets of 0.5, 1.5 and
      // 2.5 fit within 3.2 except where both are 2.5, which leaves a 6 by 6 block without its
      // corners.
      for (int m = 12; m <= 20; ++m) {
        for (int w = 12; w <= 20; ++w) {
          const float fx = static_cast<float>(w) + 0.5f - 16;
          const float fy = static_cast<float>(m) + 0.5f - 16;
          if (std::sqrt(fx * fx + fy * fy) <= 3.2f)
            set_white(c, iround(static_cast<float>(w) + 0.5f), iround(static_cast<float>(m) + 0.5f));
        }
      }
    }
  } else {
    return fail("icono desconocido: " + std::string(name));
  }
  return c;
}

// The pointer stays valid until the calling thread ends: map nodes do not move and nothing is
// erased. It must not outlive that thread. An unknown name returns the error and is not cached.
Result<const IconCanvas*> thumbbar_icon(std::string_view name) {
  thread_local std::map<std::string, IconCanvas, std::less<>> cache;
  if (auto it = cache.find(name); it != cache.end()) return &it->second;
  auto drawn = TRY(draw_thumbbar_icon(name));
  return &cache.emplace(std::string(name), drawn).first->second;
}

IconCanvas icon_rgba(const IconCanvas& c) {
  IconCanvas out = c;
  // Exchanges the first and third byte of each pixel; green and alpha stay where they are.
  for (std::size_t i = 0; i < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  return out;
}

} // namespace vornix
