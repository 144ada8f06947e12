/*
 * Answers a cover path with a data URL, from the cache when it can and from the file otherwise.
 * After a miss the path must name a regular file; it is then sent unchanged if as_is accepts it,
 * and decoded and scaled if not. Only successes are stored, so a path that failed is tried afresh
 * on the next call.
 */
#include "vornix/cover/thumbs.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "image_codec.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/library/expiring_cache.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Built on first use, which the language makes safe across threads; lookup, invalidation and
// counting all share this one instance.
ExpiringCache<std::string>& thumb_cache() {
  static ExpiringCache<std::string> cache(kCoverThumbCacheCapacity, kCoverThumbCacheTtl);
  return cache;
}

// Entries belong to no library: the key is the whole identity.
const std::string kNoLibrary;

struct MimeByExtension {
  std::string_view extension;
  std::string_view mime;
};
// Extensions are listed in lower case without the dot, the form as_is_mime compares against.
constexpr std::array kAsIsTypes = {
    MimeByExtension{"jpg", "image/jpeg"},  MimeByExtension{"jpeg", "image/jpeg"}, MimeByExtension{"jfif", "image/jpeg"},
    MimeByExtension{"png", "image/png"},   MimeByExtension{"gif", "image/gif"},   MimeByExtension{"bmp", "image/bmp"},
    MimeByExtension{"webp", "image/webp"},
};

// The MIME type of the last component's extension (after its last dot; a name whose only dot leads, and
// "..", have none), lower-cased; nothing when it is not one sent as it is.
std::optional<std::string_view> as_is_mime(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // "Cover.JPG" goes on as "JPG", while ".png" stops here. "cover." passes with an empty extension
  // and matches no entry.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  const std::string lower = unicode_lower(extension);
  for (const auto& entry : kAsIsTypes) {
    if (entry.extension == lower) return entry.mime;
  }
  return std::nullopt;
}

std::string data_url(std::string_view mime, std::span<const std::uint8_t> bytes) {
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  out += base64_encode(bytes);
  return out;
}

// The type comes from the name and the content is not examined. Size is judged from the metadata,
// before the file is read into memory.
std::optional<std::string> as_is(const fs::path& path) {
  auto meta = file_metadata_with_retry(path);
  if (!meta || meta->size < 1 || meta->size > kCoverAsIsMaxBytes) return std::nullopt;
  const auto mime = as_is_mime(path);
  if (!mime) return std::nullopt;
  auto bytes = read_file_with_retry(path);
  if (!bytes) return std::nullopt;
  return data_url(*mime, *bytes);
}

// Also takes small files whose extension is unknown, since the format is found from the bytes.
// Small images grow: 100 × 50 becomes 320 × 160.
std::optional<std::string> thumbnail(const fs::path& path) {
  auto meta = file_metadata_with_retry(path);
  if (!meta || meta->size < 1 || meta->size > kCoverThumbMaxBytes) return std::nullopt;
  auto bytes = read_file_with_retry(path);
  if (!bytes) return std::nullopt;
  auto jpeg = cover_detail::fit_image_to_jpeg(*bytes, {.box = kCoverThumbSide, .enlarge = true, .quality = kCoverThumbQuality});
  if (!jpeg || jpeg->empty()) return std::nullopt;
  return data_url("image/jpeg", std::span(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()));
}

} // namespace

std::optional<std::string> cover_data_url(std::string_view path_text) {
  auto& cache = thumb_cache();
  std::string key(path_text);
  if (auto hit = cache.find(kNoLibrary, key, expiring_cache_now())) return hit;
  // Taken before the file is touched and handed to store afterwards, so it describes the cache as
  // it was before these bytes were read.
  const std::uint64_t generation = cache.generation();

  // c_str() would end at the NUL, and stat would then look at a shorter path than the one used as
  // key.
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const fs::path path(key);
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, while folders, pipes and
  // devices are turned away before being opened.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto url = as_is(path);
  if (!url) url = thumbnail(path);
  if (!url) return std::nullopt;
  // The clock is read again because decoding may have taken a while since the lookup.
  cache.store(kNoLibrary, std::move(key), *url, generation, expiring_cache_now());
  return url;
}

void invalidate_cover_thumb_cache() { thumb_cache().invalidate(); }

std::size_t cover_thumb_cache_entries() { return thumb_cache().live_size(expiring_cache_now()); }

} // namespace vornix
