/*
 * Writes ZIP archives to memory or to a file, and reads them back through libzip. A writer
 * collects entries as libzip sources, and finish does the real work: closing the archive
 * compresses the entries, then the result is returned as bytes or moved onto the target path.
 * After finish the writer takes no more entries. The reader checks an entry's declared properties
 * first, then decompresses it in pieces handed to a callback. Functions report failure through
 * Status or Result, and TRY passes it up to the caller.
 */
#include "vornix/vault/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/fs_util/staging.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDeflateLevel = 6;
constexpr std::uint16_t kDosTimeMidnight = 0;
constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1; // 1980-01-01
// Octal Unix mode: regular file plus rw-r--r--. Unix archives keep the mode in the upper half of
// the external attributes, so set_options shifts it: 0x81A4 becomes 0x81A40000.
constexpr std::uint32_t kRegularFile644 = 0100644;
constexpr std::size_t kReadChunk = 64 * 1024;

// The end-of-central-directory record of an archive without entries (libzip writes no file for one).
constexpr std::array<std::uint8_t, 22> kEmptyArchive = {0x50, 0x4b, 0x05, 0x06};

// Copies the text, because the string belongs to the error object and is gone after
// zip_error_fini.
std::string libzip_text(zip_error_t* error) { return zip_error_strerror(error); }

std::string libzip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string archive_error(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

Error cannot_read(const fs::path& path, int errnum) {
  return Error::from_errno(errnum).context(fmt::format("no se pudo leer {}", path_to_text(path)));
}

// Names reach libzip as C strings, so an embedded NUL would cut them short: "a", NUL, "b" would be
// stored as "a".
Status check_entry_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return fail("nombre de entrada ZIP no válido");
  return {};
}

// The flags let one helper sync both a file (O_RDONLY) and a directory (with O_DIRECTORY added).
Status fsync_path(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.open()) return fail(Error::from_errno(errno));
  if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno));
  return {};
}

} // namespace

struct ZipWriter::Impl {
  zip_t* za = nullptr;
  // Non-null exactly for in-memory writers; is_in_memory and finish choose their path by it.
  zip_source_t* memory = nullptr; // the in-memory archive's buffer source, kept past zip_close
  fs::path target;
  StagingFolder work_dir; // private folder of a file archive
  bool finished = false;

  // Runs before the members are destroyed, so an unfinished archive is discarded, without being
  // written, while its work folder is still held. The memory source is freed separately because
  // in_memory took an extra reference to it.
  ~Impl() {
    if (za) zip_discard(za);
    if (memory) zip_source_free(memory);
  }

  [[nodiscard]] fs::path work_archive() const { return work_dir.path() / "archive.zip"; }

  // Applies the fixed entry options to a freshly added entry.
  Status set_options(zip_int64_t index) {
    // Every entry gets the same compression, timestamp and mode, so nothing of the source file's
    // own time or permissions enters the archive.
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(za, i, kDosTimeMidnight, kDosDate1980, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kRegularFile644 << 16) != 0)
      return fail(archive_error(za));
    return {};
  }

  Status add_source(std::string_view name, zip_source_t* src) {
    // A string_view need not end in NUL, so the name is copied before it is passed as a C string.
    const std::string cname(name);
    // On success the archive owns src; on failure ownership stays here, hence the free below.
    // Without an overwrite flag, a name already in the archive is an error.
    const zip_int64_t index = zip_file_add(za, cname.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return fail(archive_error(za));
    }
    return set_options(index);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&& other) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::in_memory() {
  auto impl = std::make_unique<Impl>();
  zip_error_t error;
  zip_error_init(&error);
  impl->memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!impl->memory) {
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  // If this fails, the source still belongs to impl, whose destructor frees it. On success the
  // archive takes that reference, and the keep below adds one for impl.
  impl->za = zip_open_from_source(impl->memory, ZIP_TRUNCATE, &error);
  if (!impl->za) {
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_source_keep(impl->memory); // read back after zip_close
  zip_error_fini(&error);
  return ZipWriter(std::move(impl));
}

Result<ZipWriter> ZipWriter::to_file(const fs::path& target) {
  auto impl = std::make_unique<Impl>();
  impl->target = target;
  // A bare name such as "a.zip" has no parent, so "." is used; its staging prefix is then
  // ".a.zip.zip-".
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // What a killed writer of the same target left here goes first.
  const std::string prefix = "." + target.filename().string() + ".zip-";
  (void)sweep_stale_staging(parent, prefix);
  impl->work_dir = TRY(StagingFolder::create(parent, prefix));
  int code = 0;
  // With ZIP_EXCL an existing file at this path is an error instead of being opened and extended.
  impl->za = zip_open(impl->work_archive().c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!impl->za) return fail(libzip_text(code));
  return ZipWriter(std::move(impl));
}

bool ZipWriter::is_in_memory() const { return impl_->memory != nullptr; }
bool ZipWriter::is_finished() const { return impl_->finished; }

std::uint64_t ZipWriter::entry_count() const {
  // finish clears the handle, so a finished writer reports 0 entries.
  if (!impl_->za) return 0;
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Status ZipWriter::add_bytes(std::string_view name, std::span<const std::uint8_t> bytes) {
  if (impl_->finished || !impl_->za) return fail("el archivo ZIP ya está cerrado");
  TRY(check_entry_name(name));
  // libzip keeps the source until the archive is written, so it gets its own copy, freed by libzip. An empty
  // entry gets none: libzip keeps no buffer of no bytes, and would drop the pointer without freeing it.
  void* copy = nullptr;
  if (!bytes.empty()) {
    copy = std::malloc(bytes.size());
    if (!copy) return fail(Error::from_errno(ENOMEM));
    std::memcpy(copy, bytes.data(), bytes.size());
  }
  zip_error_t error;
  zip_error_init(&error);
  // The flag 1 hands the copy to libzip, which frees it with free(); that is why it comes from
  // malloc. If creation fails, the copy is still ours and is freed below.
  zip_source_t* src = zip_source_buffer_create(copy, bytes.size(), copy != nullptr ? 1 : 0, &error);
  if (!src) {
    std::free(copy);
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_fini(&error);
  return impl_->add_source(name, src);
}

Status ZipWriter::add_streamed(std::string_view name, const fs::path& source) {
  if (impl_->finished || !impl_->za) return fail("el archivo ZIP ya está cerrado");
  TRY(check_entry_name(name));
  {
    // libzip reads the contents only when the archive is closed. Opening the file now makes a
    // missing or unreadable one fail here, with its path and errno, rather than in finish.
    UniqueFd probe(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!probe.open()) return fail(cannot_read(source, errno));
  }
  zip_error_t error;
  zip_error_init(&error);
  // Start 0 and length -1 mean the whole file. It must stay in place and unchanged until finish
  // has run.
  zip_source_t* src = zip_source_file_create(source.c_str(), 0, -1, &error);
  if (!src) {
    Error e = Error(libzip_text(&error)).context(fmt::format("no se pudo leer {}", path_to_text(source)));
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  zip_error_fini(&error);
  return impl_->add_source(name, src);
}

Result<std::vector<std::uint8_t>> ZipWriter::finish() {
  Impl& s = *impl_;
  if (s.finished || !s.za) return fail("el archivo ZIP ya está cerrado");
  // Counted before closing, since entry_count returns 0 once the handle is gone.
  const bool empty = entry_count() == 0;
  // Compresses and writes all entries, so errors from streamed files surface here. A failed
  // zip_close leaves the handle alive, so the error text is copied first and the handle then
  // discarded; the writer counts as finished either way.
  if (zip_close(s.za) != 0) {
    std::string text = archive_error(s.za);
    zip_discard(s.za);
    s.za = nullptr;
    s.finished = true;
    return fail(text);
  }
  s.za = nullptr;
  s.finished = true;

  if (s.memory) {
    std::vector<std::uint8_t> out;
    if (empty) return std::vector<std::uint8_t>(kEmptyArchive.begin(), kEmptyArchive.end());
    zip_stat_t st;
    zip_stat_init(&st);
    // The kept source now holds the finished archive. Its size is taken first so that one read can
    // fetch everything; a shorter read counts as failure.
    if (zip_source_stat(s.memory, &st) != 0 || zip_source_open(s.memory) != 0)
      return fail(zip_error_strerror(zip_source_error(s.memory)));
    out.resize(st.size);
    const zip_int64_t n = zip_source_read(s.memory, out.data(), out.size());
    zip_source_close(s.memory);
    if (n < 0 || static_cast<std::uint64_t>(n) != st.size) return fail(zip_error_strerror(zip_source_error(s.memory)));
    return out;
  }

  const fs::path built = s.work_archive();
  // Releases the work folder on every return below, whether a step fails or the archive has
  // already been moved out.
  struct DropWorkDir {
    Impl& s;
    ~DropWorkDir() { s.work_dir = StagingFolder(); }
  } drop{s};
  // Closing an archive without entries leaves no file, so the empty record is written in its place
  // and goes through the same steps as any other archive.
  if (empty) TRY(write_file_with_retry(built, std::span<const std::uint8_t>(kEmptyArchive)));
  // Set before the rename, so the target never appears with wider permissions.
  if (::chmod(built.c_str(), 0600) != 0) return fail(Error::from_errno(errno));
  // The contents must reach the disk before the rename; otherwise a crash could leave the target
  // name pointing at incomplete data.
  TRY(fsync_path(built, O_RDONLY));
  // Replaces an existing target in one step, so others see either the old file or the complete new
  // one. This works only within one file system, hence the work folder is requested for the
  // target's parent.
  if (::rename(built.c_str(), s.target.c_str()) != 0) return fail(Error::from_errno(errno));
  const fs::path parent = s.target.has_parent_path() ? s.target.parent_path() : fs::path(".");
  (void)fsync_path(parent, O_RDONLY | O_DIRECTORY); // the archive is in place; a lost directory sync only risks a crash
  // A file archive has no bytes to hand back; an empty vector here means success.
  return std::vector<std::uint8_t>{};
}

Status zip_add_file(ZipWriter& zip, std::string_view name, std::span<const std::uint8_t> bytes) {
  return zip.add_bytes(name, bytes);
}

Status zip_add_file(ZipWriter& zip, std::string_view name, std::string_view bytes) {
  return zip.add_bytes(name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A path that is missing, cannot be examined or is a directory adds nothing and still returns
// success. File archives stream the contents at finish, while in-memory ones load them now.
Status zip_add_file_from_disk(ZipWriter& zip, const fs::path& path, std::string_view name) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return {};
  if (!zip.is_in_memory()) return zip.add_streamed(name, path);
  auto bytes = read_file_with_retry(path);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("no se pudo leer {}", path_to_text(path))));
  return zip.add_bytes(name, *bytes);
}

// Walks the folder recursively, naming entries relative to it: prefix "docs" and file "a.txt" give
// "docs/a.txt". Empty folders leave no entry, and entries follow directory order, which is
// unspecified. Symbolic links are followed; sockets, devices and the like are skipped.
Status zip_add_folder_tree(ZipWriter& zip, const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_code(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(Error::from_code(ec));
    const std::string file_name = path_to_text(it->path().filename());
    const std::string entry = prefix.empty() ? file_name : fmt::format("{}/{}", prefix, file_name);
    std::error_code stat_ec;
    const fs::file_status st = fs::status(it->path(), stat_ec);
    if (stat_ec) continue;
    if (fs::is_directory(st)) TRY(zip_add_folder_tree(zip, it->path(), entry));
    else if (fs::is_regular_file(st)) TRY(zip_add_file_from_disk(zip, it->path(), entry));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check; the error is caught here.
  if (ec) return fail(Error::from_code(ec));
  return {};
}

// ---- reading ----

struct ZipReader::Impl {
  zip_t* za = nullptr;
  std::vector<std::uint8_t> bytes; // the archive of from_bytes, referenced by libzip

  // The archive is discarded before bytes is destroyed, since libzip may still point into that
  // buffer.
  ~Impl() {
    if (za) zip_discard(za);
  }
};

namespace {

std::string open_error_text(int code, const std::string& text) {
  if (code == ZIP_ER_NOZIP) return "invalid Zip archive: Could not find EOCD";
  if (code == ZIP_ER_INCONS || code == ZIP_ER_CRC) return "invalid Zip archive: " + text;
  return text;
}

// Takes over src in both outcomes: the archive owns it on success, and it is freed here on
// failure. Callers must not free it afterwards.
Result<zip_t*> open_from_source(zip_source_t* src) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!za) {
    const std::string text = open_error_text(zip_error_code_zip(&error), libzip_text(&error));
    zip_error_fini(&error);
    zip_source_free(src);
    return fail(text);
  }
  zip_error_fini(&error);
  return za;
}

// Turns libzip codes into the same fixed texts that read uses for its own checks, so a problem
// reads alike wherever it is detected.
std::string read_error_text(zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  if (code == ZIP_ER_CRC) return std::string(kZipBadChecksum);
  if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP) return std::string(kZipEncryptedEntry);
  if (code == ZIP_ER_COMPNOTSUPP) return std::string(kZipUnsupportedMethod);
  if (code == ZIP_ER_INCONS) return "invalid Zip archive: " + libzip_text(error);
  return libzip_text(error);
}

} // namespace

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&& other) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&& other) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(const fs::path& path) {
  // Opened here so that a missing or unreadable file reports the system's own error.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.open()) return fail(Error::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  // Opening a directory read-only succeeds, so it is turned away explicitly.
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
  // The descriptor is released only after fdopen succeeds; until then UniqueFd still closes it on
  // an early return.
  FILE* fp = ::fdopen(fd.get(), "rb");
  if (!fp) return fail(Error::from_errno(errno));
  (void)fd.release(); // the FILE owns it now
  zip_error_t error;
  zip_error_init(&error);
  // On success the source owns the FILE and closes it; on failure it must be closed here.
  zip_source_t* src = zip_source_filep_create(fp, 0, -1, &error);
  if (!src) {
    std::fclose(fp);
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<Impl>();
  impl->za = TRY(open_from_source(src));
  return ZipReader(std::move(impl));
}

Result<ZipReader> ZipReader::from_bytes(std::vector<std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  // Stored before the source is created, because libzip keeps a pointer to this buffer without
  // copying it. Moving the reader moves only the pointer to Impl, so the buffer stays where it is.
  impl->bytes = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
  if (!src) {
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_fini(&error);
  impl->za = TRY(open_from_source(src));
  return ZipReader(std::move(impl));
}

std::uint64_t ZipReader::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipEntryInfo> ZipReader::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // Strict: names without the UTF-8 flag are code page 437, converted to UTF-8.
  if (zip_stat_index(impl_->za, index, ZIP_FL_ENC_STRICT, &st) != 0) return fail(archive_error(impl_->za));
  ZipEntryInfo info;
  info.index = index;
  // libzip marks in valid which fields it filled in; the others keep the defaults of ZipEntryInfo.
  if (st.valid & ZIP_STAT_NAME) info.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) info.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_CRC) info.crc = st.crc;
  if (st.valid & ZIP_STAT_COMP_METHOD) info.method = st.comp_method;
  info.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // The upper 16 bits hold the mode only for Unix entries. Attributes 0xA1FF0000 give mode
  // 0120777, whose type bits are 0120000, a symbolic link.
  if (zip_file_get_external_attributes(impl_->za, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX)
    info.is_link = ((attributes >> 16) & 0170000) == 0120000;
  return info;
}

Status ZipReader::read(std::uint64_t index, std::uint64_t max_bytes,
                       const std::function<Status(std::span<const std::uint8_t>)>& sink) const {
  // Encryption, method and declared size are checked before any data is decompressed.
  const ZipEntryInfo info = TRY(entry(index));
  if (info.encrypted) return fail(std::string(kZipEncryptedEntry));
  if (info.method != ZIP_CM_STORE && info.method != ZIP_CM_DEFLATE) return fail(std::string(kZipUnsupportedMethod));
  if (info.size > max_bytes) return fail(std::string(kZipEntryTooLarge));
  zip_file_t* file = zip_fopen_index(impl_->za, index, 0);
  if (!file) return fail(read_error_text(zip_get_error(impl_->za)));
  std::vector<std::uint8_t> chunk(kReadChunk);
  std::uint64_t total = 0;
  Status result;
  for (;;) {
    // Each call yields at most 64 KiB, and 0 marks the end. A checksum mismatch shows up only once
    // the data has been read, so the sink may already hold pieces of a bad entry; they count only
    // if read returns success.
    const zip_int64_t n = zip_fread(file, chunk.data(), chunk.size());
    if (n < 0) {
      result = fail(read_error_text(zip_file_get_error(file)));
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The declared size comes from the archive and may be false. With 100 bytes declared and 130
    // delivered, reading stops before the sink gets the piece that goes over.
    if (total > info.size) {
      result = fail(std::string(kZipEntryOverDeclared));
      break;
    }
    if (total > max_bytes) {
      result = fail(std::string(kZipEntryTooLarge));
      break;
    }
    // An error from the sink ends the loop and becomes the result; leaving by break rather than
    // return lets zip_fclose run.
    result = sink(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    if (!result) break;
  }
  zip_fclose(file);
  return result;
}

// Collects the pieces of read in memory. If read fails midway, the partial data is dropped and
// only the error is returned.
Result<std::vector<std::uint8_t>> ZipReader::read_all(std::uint64_t index, std::uint64_t max_bytes) const {
  std::vector<std::uint8_t> out;
  TRY(read(index, max_bytes, [&](std::span<const std::uint8_t> piece) -> Status {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  }));
  return out;
}

} // namespace vornix
