// The short-video page reader on any page text: the embedded script JSON under each id it knows, the
// item search and the addresses it takes. No crash; a read item keeps the reader's promises (an address
// to fetch, a caption of at most 120 characters and "…", no "@" before the handle).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_driver.hpp"
#include "vornix/pipeline/tiktok_page.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  if (auto item = vornix::extract_tiktok_item(page)) {
    if (!item->music_url && !item->video_url) broken("an item without an address");
    if (item->title.empty() || item->artist.empty()) broken("an item without a title or an artist");
    if (item->artist.starts_with('@')) broken("a handle kept its @");
    if (utf8_chars(item->title) > 121) broken("a caption longer than 120 characters and the ellipsis");
    if (!(item->duration_secs >= 0)) broken("a negative or NaN duration");
  }
  if (auto v = vornix::find_script_json_any_quote(page, "SIGI_STATE")) {
    (void)vornix::find_item_struct(*v);
    (void)vornix::json_pointer(*v, "/ItemModule/0/video/playAddr");
    (void)vornix::find_json_url(vornix::json_pointer(*v, "/music"));
  }
  (void)vornix::unescape_embedded_url(page, "playAddr");
  const auto cut = vornix::truncate_to_chars(page, 7);
  if (cut.size() > page.size() + 3) broken("truncation grew the text");
  return 0;
}
