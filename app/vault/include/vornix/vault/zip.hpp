#pragma once

// ZIP archives as the program writes and reads them (libzip underneath).
//
// Every entry is written the same way: deflate at level 6, time 1980-01-01 00:00:00, Unix mode 0100644,
// UTF-8 names (the UTF-8 flag set on names that are not ASCII), no comments, no encryption. libzip
// switches to ZIP64 records by itself when an entry or offset needs them.
//
// Reading takes stored and deflated entries with CRC-32 checks and ZIP64 records; entry content is
// capped by the caller (declared and inflated sizes), so a small archive cannot unpack into gigabytes.
//
// One writer or reader per thread at a time; separate objects are independent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

class ZipWriter {
public:
  // An archive built in memory; finish() gives its bytes.
  [[nodiscard]] static Result<ZipWriter> in_memory();
  // An archive for `target`: it is built in a private folder beside the target (0700; the archive 0600),
  // fsynced and renamed in by finish(), so the target only ever holds a whole archive. The target's
  // folder must exist.
  [[nodiscard]] static Result<ZipWriter> to_file(const std::filesystem::path& target);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&& other) noexcept;
  // An unfinished writer throws its work away; a file target is left untouched.
  ~ZipWriter();

  [[nodiscard]] bool is_in_memory() const;
  [[nodiscard]] bool is_finished() const;
  [[nodiscard]] std::uint64_t entry_count() const;

  // Adds an entry holding a copy of the bytes. A repeated name fails with libzip's "File already exists".
  [[nodiscard]] Status add_bytes(std::string_view name, std::span<const std::uint8_t> bytes);
  // Adds an entry whose content libzip reads from `source` while finishing (file archives stream their
  // sources, so memory stays flat). The source is opened once here: "no se pudo leer {path}" when it
  // cannot be.
  [[nodiscard]] Status add_streamed(std::string_view name, const std::filesystem::path& source);

  // Writes the central directory. In memory: the archive's bytes. To a file: empty, once the file is in
  // place. A failure leaves a file target untouched.
  [[nodiscard]] Result<std::vector<std::uint8_t>> finish();

private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Adds `bytes` as entry `name` with the entry options above.
[[nodiscard]] Status zip_add_file(ZipWriter& zip, std::string_view name, std::span<const std::uint8_t> bytes);
[[nodiscard]] Status zip_add_file(ZipWriter& zip, std::string_view name, std::string_view bytes);

// Adds the file at `path` (links followed) as entry `name`. A path that is missing, cannot be examined
// or is a folder adds nothing and succeeds. A file that cannot be read fails with "no se pudo leer
// {path}" and the system's error below it. An archive in memory reads the file whole; a file archive
// streams it while finishing.
[[nodiscard]] Status zip_add_file_from_disk(ZipWriter& zip, const std::filesystem::path& path, std::string_view name);
[[nodiscard]] inline Status zip_add_optional_file(ZipWriter& zip, const std::filesystem::path& path, std::string_view name) {
  return zip_add_file_from_disk(zip, path, name);
}

// Adds every regular file below `folder` (links followed, sub-folders recursed) as "{prefix}/{relative
// path}" ("{relative path}" with an empty prefix), in listing order. A missing folder adds nothing; a
// folder that cannot be listed fails with the system's error; items that cannot be examined are skipped.
[[nodiscard]] Status zip_add_folder_tree(ZipWriter& zip, const std::filesystem::path& folder, std::string_view prefix);

struct ZipEntryInfo {
  std::uint64_t index = 0;
  // UTF-8: names with the UTF-8 flag as stored, others converted from code page 437.
  std::string name;
  std::uint64_t size = 0;            // declared uncompressed size
  std::uint64_t compressed_size = 0; // declared compressed size
  std::uint32_t crc = 0;
  std::uint16_t method = 0; // 0 stored, 8 deflate, ...
  bool encrypted = false;
  bool is_link = false; // a symbolic link made by a Unix archiver (its content is the target's path)

  // Names ending in "/" or "\" are folders.
  [[nodiscard]] bool is_folder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

inline constexpr std::string_view kZipEncryptedEntry = "unsupported Zip archive: Password required to decrypt file";
inline constexpr std::string_view kZipUnsupportedMethod = "unsupported Zip archive: Compression method not supported";
inline constexpr std::string_view kZipBadChecksum = "Invalid checksum";
inline constexpr std::string_view kZipEntryTooLarge = "entrada ZIP demasiado grande";
inline constexpr std::string_view kZipEntryOverDeclared = "entrada ZIP mayor que su tamaño declarado";

class ZipReader {
public:
  // A file that cannot be opened: the system's error. Not a ZIP archive: "invalid Zip archive: Could not
  // find EOCD"; other damage to the directory: "invalid Zip archive: " and libzip's description.
  [[nodiscard]] static Result<ZipReader> open(const std::filesystem::path& path);
  [[nodiscard]] static Result<ZipReader> from_bytes(std::vector<std::uint8_t> bytes);

  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;
  ~ZipReader();

  [[nodiscard]] std::uint64_t entry_count() const;
  [[nodiscard]] Result<ZipEntryInfo> entry(std::uint64_t index) const;

  // Feeds the entry's content to `sink` in pieces. Refuses encrypted entries and methods other than
  // stored and deflate (kZipEncryptedEntry, kZipUnsupportedMethod); a declared size over `max_bytes` or
  // inflated data past it (kZipEntryTooLarge) or past the declared size (kZipEntryOverDeclared); a CRC
  // mismatch is kZipBadChecksum, found at the end, so a sink must not treat pieces as checked before
  // this returns. A sink's failure ends the read with it.
  [[nodiscard]] Status read(std::uint64_t index, std::uint64_t max_bytes,
                            const std::function<Status(std::span<const std::uint8_t>)>& sink) const;
  // The entry's whole content, with the same checks.
  [[nodiscard]] Result<std::vector<std::uint8_t>> read_all(std::uint64_t index, std::uint64_t max_bytes) const;

private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace vornix
