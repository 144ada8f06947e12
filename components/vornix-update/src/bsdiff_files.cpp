#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>

#include "vornix/base/ids.hpp"
#include "vornix/update/bsdiff.hpp"
#include "vornix/update/files.hpp"

namespace vornix::update {
namespace fs = std::filesystem;

Result<Bytes> read_whole_file(const std::string& path, std::uint64_t max_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(Error::from_errno(EISDIR));
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    ::close(fd);
    return fail(Error("source data is too large to be indexed"));
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_size) {
      ::close(fd);
      return fail(Error("source data is too large to be indexed"));
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Status replace_file(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  const fs::path target(path);
  const fs::path tmp = target.parent_path() / (target.filename().string() + ".tmp-" + uuid_v4().substr(0, 8));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(Error::from_errno(errno));
  auto abandon = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(e));
  };
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(e));
  }
  return {};
}

Status make_bsdiff_patch(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                         std::ostream& out, const MakeOptions& options) {
  // The size limit is checked when the old file is opened, so an oversized one is never loaded.
  const Bytes old_bytes = TRY_CTX("leer " + old_path, read_whole_file(old_path, kMaxOldSize));
  const Bytes new_bytes = TRY_CTX("leer " + new_path, read_whole_file(new_path));
  const Bytes patch = TRY(make_patch(old_bytes, new_bytes, options));
  const fs::path parent = fs::path(patch_path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error::from_code(ec));
  }
  TRY_CTX("escribir " + patch_path, replace_file(patch_path, patch, 0644));
  out << "Parche " << patch.size() << " bytes (" << old_path << " \u2192 " << new_path << ")\n";
  out << "SHA256 salida: " << sha256_hex(std::span<const std::uint8_t>(new_bytes)) << "\n";
  return {};
}

Status verify_bsdiff_patch(const std::string& old_path, const std::string& patch_path, const std::string& new_path,
                           std::ostream& out) {
  const Bytes old_bytes = TRY_CTX("leer " + old_path, read_whole_file(old_path));
  const Bytes patch = TRY_CTX("leer " + patch_path, read_whole_file(patch_path));
  const Bytes expected = TRY_CTX("leer " + new_path, read_whole_file(new_path));
  TRY_CTX("parsear parche bsdiff", parse_patch_header(patch));
  const Bytes result = TRY_CTX("aplicar parche bsdiff", apply_patch(old_bytes, patch));
  if (result != expected)
    return fail("verificación delta falló: SHA256 parcheado=" + sha256_hex(std::span<const std::uint8_t>(result)) +
                " esperado=" + sha256_hex(std::span<const std::uint8_t>(expected)) + " (" + std::to_string(result.size()) +
                " vs " + std::to_string(expected.size()) + " bytes)");
  out << "Verificación delta OK (" << old_path << " \u2192 " << new_path << ", " << expected.size() << " bytes)\n";
  return {};
}

} // namespace vornix::update
