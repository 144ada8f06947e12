/*
 * Reads a TikTok page without a full HTML parser: it finds the script element that carries the
 * page's JSON, locates the video's item in it and copies out title, artist, duration and
 * addresses. The item is looked for at known paths first, then in ItemModule, and at last by
 * walking the whole tree. The helpers return pointers into the parsed JSON, so that value has to
 * outlive them; the finished TikTokPageItem owns its strings. A page counts as usable when it
 * gives a music or a video address.
 */
#include "vornix/pipeline/tiktok_page.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "../scan.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace {

using pipeline_detail::skip_white_space;

constexpr std::string_view kRehydration = "__UNIVERSAL_DATA_FOR_REHYDRATION__";
constexpr std::string_view kSigiState = "SIGI_STATE";

// An object's members as a map holds them: one per key (the last given), in ascending byte order.
std::vector<const json::Value::Member*> sorted_members(const json::Value& object) {
  // The result points into object.members and is valid only as long as the object is neither
  // changed nor destroyed.
  std::vector<const json::Value::Member*> out;
  for (const auto& m : object.members) {
    auto same = std::ranges::find_if(out, [&](const auto* o) { return o->key == m.key; });
    if (same != out.end()) *same = &m;
    else out.push_back(&m);
  }
  std::ranges::sort(out, [](const auto* a, const auto* b) { return a->key < b->key; });
  return out;
}

// after_id lies just behind the id attribute, so the next ">" ends the opening tag and the body
// runs from there to "</script>". A missing end or bad JSON gives an empty result, which lets the
// caller try another script.
std::optional<json::Value> parse_script_body(std::string_view page, std::size_t after_id) {
  const auto open_end = page.find('>', after_id);
  if (open_end == std::string_view::npos) return std::nullopt;
  const auto close = page.find("</script>", open_end + 1);
  if (close == std::string_view::npos) return std::nullopt;
  auto parsed = json::parse(trim_white_space(page.substr(open_end + 1, close - open_end - 1)));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// JSON keeps whole, unsigned and fractional numbers apart, and a duration may come as any of them.
// A number written as a string is not converted.
std::optional<double> as_number(const json::Value* v) {
  if (!v) return std::nullopt;
  switch (v->kind) {
  case json::Value::Kind::Int: return static_cast<double>(v->integer);
  case json::Value::Kind::UInt: return static_cast<double>(v->uinteger);
  case json::Value::Kind::Float: return v->number;
  default: return std::nullopt;
  }
}

// The pointers are in order of preference, and the first that leads to a usable address wins.
std::optional<std::string> first_url(const json::Value& item, std::initializer_list<std::string_view> pointers) {
  for (auto p : pointers)
    if (auto url = find_json_url(json_pointer(item, p))) return url;
  return std::nullopt;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern cannot
// loop. The pattern must not be empty, since it would match at every position without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

} // namespace

// Follows a JSON Pointer: "/a/0" takes member "a" and then its first element, and an empty pointer
// gives the root itself. A step that does not exist or does not fit the value's type gives null.
const json::Value* json_pointer(const json::Value& root, std::string_view pointer) {
  const json::Value* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const auto end = std::min(pointer.find('/'), pointer.size());
    std::string token(pointer.substr(0, end));
    pointer.remove_prefix(end);
    // The order matters: "~01" stands for "~1", but with "~0" decoded first it would turn into
    // "~1" and then wrongly into "/".
    replace_all(token, "~1", "/");
    replace_all(token, "~0", "~");
    if (at->is_object()) {
      at = at->find(token);
    } else if (at->is_array()) {
      std::size_t index = 0;
      const bool digits = !token.empty() && std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; });
      // Array indexes follow the standard's form: "0" and "10" are accepted, "01", "-" and an
      // empty token are not. A number too large for size_t is caught by the conversion error
      // below.
      if (!digits || (token.size() > 1 && token[0] == '0')) return nullptr;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc() || index >= at->items.size()) return nullptr;
      at = &at->items[index];
    } else {
      return nullptr;
    }
    if (!at) return nullptr;
  }
  return at;
}

// An address may be a plain string, a list of candidates or an object with a "url" member. In a
// list the first element that yields something wins.
std::optional<std::string> find_json_url(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return value->text.empty() ? std::nullopt : std::optional(value->text);
  if (value->is_array()) {
    for (const auto& item : value->items)
      if (auto url = find_json_url(&item)) return url;
    return std::nullopt;
  }
  if (value->is_object()) {
    const auto* member = value->find("url");
    // "Url" is tried only when "url" is missing; a "url" that is present but not a string ends the
    // search in this object.
    if (!member) member = value->find("Url");
    if (member && member->is_string() && !member->text.empty()) return member->text;
  }
  return std::nullopt;
}

// Cuts between code points, so a multi-byte character is never split. The ellipsis comes on top of
// the limit: with n at 120, a longer text ends up with 121.
std::string truncate_to_chars(std::string_view text, std::size_t n) {
  const std::string_view kept = first_code_points(text, n);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "…";
}

// Goes depth first and checks an object's own "itemStruct" before descending. Taking members in
// key order makes the choice independent of the order in which the page wrote them. The recursion
// goes as deep as the JSON is nested.
const json::Value* find_item_struct(const json::Value& value) {
  if (value.is_object()) {
    if (const auto* item = value.find("itemStruct"); item && item->is_object()) return item;
    for (const auto* m : sorted_members(value))
      if (const auto* found = find_item_struct(m->value)) return found;
  } else if (value.is_array()) {
    for (const auto& item : value.items)
      if (const auto* found = find_item_struct(item)) return found;
  }
  return nullptr;
}

std::optional<json::Value> find_script_json(std::string_view page, std::string_view id) {
  const std::string needle = "id=\"" + std::string(id) + "\"";
  const auto at = page.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return parse_script_body(page, at + needle.size());
}

// Accepts single quotes too and passes over other id attributes until one matches. That first
// match is final, even when its body does not parse.
std::optional<json::Value> find_script_json_any_quote(std::string_view page, std::string_view id) {
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  for (auto at = page.find("id="); at != std::string_view::npos; at = page.find("id=", at + 1)) {
    const auto open = at + 3;
    // For a ten-character id found at 100, the opening quote is at 103 and the closing one at 114.
    // The bounds test comes first because the page may end inside the attribute.
    const auto close = open + 1 + id.size();
    if (close >= page.size() || !is_quote(page[open]) || page.substr(open + 1, id.size()) != id || !is_quote(page[close]))
      continue;
    return parse_script_body(page, close + 1);
  }
  return std::nullopt;
}

// Works on raw page text, looking for "key" : "value" with optional white space. An occurrence of
// another shape, such as the key used as a value, is passed over.
std::optional<std::string> unescape_embedded_url(std::string_view page, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  for (auto at = page.find(quoted); at != std::string_view::npos; at = page.find(quoted, at + 1)) {
    auto i = skip_white_space(page, at + quoted.size());
    if (i >= page.size() || page[i] != ':') continue;
    i = skip_white_space(page, i + 1);
    if (i >= page.size() || page[i] != '"') continue;
    const auto start = ++i;
    bool closed = false;
    while (i < page.size()) {
      if (page[i] == '"') {
        closed = true;
        break;
      }
      if (page[i] == '\\') {
        if (i + 1 >= page.size() || page[i + 1] == '\n') break; // an escape of any character but a line feed
        // Skipping both characters keeps an escaped quote from ending the value: in a\"b" the scan
        // stops at the quote after b.
        i += 2;
        continue;
      }
      ++i;
    }
    if (!closed) continue;
    std::string value(page.substr(start, i - start));
    // These three escapes are translated and others stay as written.
    replace_all(value, "\\u002F", "/");
    replace_all(value, "\\n", "\n");
    replace_all(value, "\\\"", "\"");
    // A blank value ends the search; later occurrences of the key are not tried.
    if (trim_white_space(value).empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

Result<TikTokPageItem> extract_tiktok_item(std::string_view page) {
  // Exact double-quoted ids are tried for both script names before the looser search, and each
  // attempt runs only if the ones before gave no JSON.
  auto root = find_script_json(page, kRehydration);
  if (!root) root = find_script_json(page, kSigiState);
  if (!root) root = find_script_json_any_quote(page, kRehydration);
  if (!root) root = find_script_json_any_quote(page, kSigiState);
  if (!root) return fail("TikTok: JSON embebido no encontrado en la página");

  const json::Value* item = nullptr;
  // The order decides when several paths exist; a path that leads to something other than an
  // object is passed over.
  for (std::string_view p : {"/__DEFAULT_SCOPE__/webapp.video-detail/itemInfo/itemStruct",
                             "/__DEFAULT_SCOPE__/webapp.reflow.video.detail/itemInfo/itemStruct",
                             "/__DEFAULT_SCOPE__/webapp.video-detail/itemStruct", "/props/pageProps/itemInfo/itemStruct"}) {
    if (const auto* v = json_pointer(*root, p); v && v->is_object()) {
      item = v;
      break;
    }
  }
  if (!item && root->is_object()) {
    // ItemModule maps keys to items, and the lowest key in byte order is taken. The sorted list is
    // temporary, but the item it leads to belongs to root, which lives until the function returns.
    if (const auto* module = root->find("ItemModule"); module && module->is_object() && !module->members.empty())
      item = &sorted_members(*module).front()->value;
  }
  if (!item) item = find_item_struct(*root);
  if (!item) return fail("estructura de vídeo TikTok no encontrada");

  TikTokPageItem out;
  out.title = "TikTok";
  if (const auto* desc = item->is_object() ? item->find("desc") : nullptr; desc && desc->is_string()) {
    const auto caption = trim_white_space(desc->text);
    if (!caption.empty()) out.title = truncate_to_chars(caption, 120);
  }
  out.artist = "TikTok";
  const auto* author = json_pointer(*item, "/author/uniqueId");
  // The nickname is used only when uniqueId is missing; a uniqueId that is not a string leaves the
  // artist at "TikTok".
  if (!author) author = json_pointer(*item, "/author/nickname");
  if (author && author->is_string()) {
    // "@@name" becomes "name", and a handle made of nothing but "@" keeps the default.
    std::string_view handle = author->text;
    while (handle.starts_with('@')) handle.remove_prefix(1);
    if (!handle.empty()) out.artist = std::string(handle);
  }
  if (auto d = as_number(json_pointer(*item, "/video/duration"))) {
    // Fractions are cut off, and negative, infinite or NaN values become zero.
    const double whole = std::isfinite(*d) ? std::max(0.0, std::trunc(*d)) : 0.0;
    // A value above 10000 is taken as milliseconds: 15500 gives 15.5 seconds, while 10000 itself
    // stays 10000 seconds.
    out.duration_secs = whole > 10000 ? whole / 1000.0 : whole;
  }
  out.music_url = first_url(*item, {"/music/playUrl", "/music/play_url", "/music/playUrlList"});
  out.video_url = first_url(*item, {"/video/downloadAddr", "/video/playAddr", "/video/bitrateInfo"});
  out.cover_url = first_url(*item, {"/video/cover", "/video/originCover", "/video/dynamicCover"});
  // Either address is enough here, so an item without music still passes; download_tiktok_media
  // makes its own test for the music address.
  if (!out.music_url && !out.video_url) return fail("TikTok: el vídeo no expuso URLs de descarga");
  return out;
}

} // namespace vornix
