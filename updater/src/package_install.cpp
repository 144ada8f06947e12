/*
 * Installs a release that arrives as a single ZIP file. The package is placed in a stage folder
 * for its version, and the later steps work on that staged file: its size, leading bytes and
 * SHA-256 are checked, then its entries are unpacked into the stage's bin folder and hashed one by
 * one. Those names and hashes become a delta-install.json manifest, and run_delta_install does the
 * swap from there. A package refused by the checks or the unpacking never reaches that last call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <memory>

#include "vornix/base/ids.hpp"
#include "vornix/update/files.hpp"
#include "vornix/update/stage.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updater/updater.hpp"

namespace vornix::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMinPackageSize = 524'288;
// 1 GiB for one entry, as the archive declares it. unpack_entry holds the real data to the
// declared size, so the two limits together bound what one entry can write.
constexpr std::uint64_t kMaxEntrySize = std::uint64_t{1} << 30;
constexpr std::array<std::uint8_t, 4> kZipMagic{'P', 'K', 3, 4};

// The archive is only read, so it is discarded rather than closed with zip_close, which is the
// call that writes changes back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Accepts a name only if joining it to the bin folder gives a path directly inside that folder:
// "vornix" passes, "lib/" and "../evil" fail on the separator, ".." fails by name.
bool plain_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos && n.find('\\') == std::string_view::npos;
}

// The digests are compared as text, so the expected one must be written in the same letter case as
// sha256_hex writes it.
Status check_package(const fs::path& staged, const std::optional<std::string>& expected_sha256) {
  std::error_code ec;
  if (!fs::is_regular_file(staged, ec)) return fail("instalador no encontrado: " + staged.string());
  const auto bytes = TRY(update::read_whole_file(staged.string()));
  // The size test has to come first: it guarantees at least four bytes for the comparison with
  // kZipMagic.
  if (bytes.size() < kMinPackageSize || !std::equal(kZipMagic.begin(), kZipMagic.end(), bytes.begin()))
    return fail("paquete ZIP inválido o corrupto (" + std::to_string(bytes.size()) +
                " bytes). Descarga de nuevo desde Vornix Update.");
  // Nothing unverified is installed: the package must be the one the application checked.
  if (!expected_sha256 || expected_sha256->empty()) return fail("sin pending_sha256 en el estado de actualización");
  const std::string actual = sha256_hex(std::span<const std::uint8_t>(bytes));
  if (actual != *expected_sha256) return fail("sha256 del paquete no coincide: " + actual + " != " + *expected_sha256);
  return {};
}

// One entry into a new file of its own (never over an existing one, never through a link).
Status unpack_entry(zip_t* zip, zip_uint64_t index, const zip_stat_t& st, const fs::path& target, bool executable) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip, index, 0));
  if (!in) return fail(std::string("abrir entrada: ") + zip_strerror(zip));
  // O_EXCL also makes a second entry of the same name fail instead of replacing the first. Of the
  // archive's permissions only "executable or not" survives, as 0755 or 0644, narrowed further by
  // the umask.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) return fail(Error("crear " + target.string(), std::error_code(errno, std::generic_category())));
  std::array<char, 65536> buf;
  std::uint64_t total = 0;
  Status result;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) {
      result = fail(std::string("leer entrada: ") + zip_file_strerror(in.get()));
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The total is tested before the write, so data beyond the declared size does not reach the
    // file. A short write counts as a failure and is not resumed.
    if (total > st.size || ::write(fd, buf.data(), static_cast<std::size_t>(n)) != n) {
      result = fail("escribir " + target.string());
      break;
    }
  }
  // Catches data that ends early: with 100 bytes declared and 60 read, total is 60 and the entry
  // is refused. Testing result first keeps an earlier error from being replaced.
  if (result && total != st.size) result = fail("entrada incompleta: " + target.string());
  if (result && ::fsync(fd) != 0) result = fail("escribir " + target.string());
  ::close(fd);
  // A failed entry leaves its partial file behind; unpack_package clears the bin folder before it
  // unpacks into it again.
  return result;
}

// Entries must be plain top-level regular files; the stage's bin is made afresh for them.
Result<std::vector<update::DeltaInstallFile>> unpack_package(const fs::path& package, const fs::path& bin) {
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!zip) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail("abrir ZIP: " + text);
  }
  std::error_code ec;
  if (fs::is_symlink(bin, ec)) return fail("bin del stage es un enlace simbólico: " + bin.string());
  fs::remove_all(bin, ec);
  // create_directory returns false when the folder already exists, so the install also stops here
  // if remove_all could not clear the old one.
  if (!fs::create_directory(bin, ec)) return fail(Error("crear " + bin.string(), ec));

  std::vector<update::DeltaInstallFile> files;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // The valid bits tell which fields libzip filled in; name and size are both relied on below.
    if (zip_stat_index(zip.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      return fail("entrada ilegible en el paquete");
    const std::string name = st.name;
    if (!plain_name(name)) return fail("entrada no válida en el paquete: " + name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes) != 0)
      return fail("entrada ilegible en el paquete: " + name);
    // For entries made on Unix the upper 16 bits of the attributes are the file mode: 0100755 <<
    // 16 gives 0100755 back. Entries of other systems get mode 0, which passes the type test below
    // and is unpacked without execute permission.
    const mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) return fail("entrada no es un archivo regular: " + name);
    if (st.size > kMaxEntrySize) return fail("entrada demasiado grande: " + name);
    TRY_CTX("descomprimir " + name, unpack_entry(zip.get(), index, st, bin / name, (mode & 0111) != 0));
    // Hashed from the file just written, not from the archive, so the manifest describes what is
    // on disk.
    const auto bytes = TRY(update::read_whole_file((bin / name).string()));
    files.push_back({name, sha256_hex(std::span<const std::uint8_t>(bytes))});
  }
  if (files.empty()) return fail("paquete vacío");
  return files;
}

} // namespace

Status install_package_update(const fs::path& data_dir, const fs::path& package, const fs::path& exe,
                              const update::DeltaInstallOptions& options) {
  // Without a loadable state the version stays "unknown" and there is no expected digest, so
  // check_package refuses the package.
  const auto state = update::load_update_state(data_dir);
  std::string version = "unknown";
  std::optional<std::string> expected;
  if (state) {
    if (state->pending_version) version = *state->pending_version;
    expected = state->pending_sha256;
  }
  const fs::path staged = TRY_CTX("staging paquete", update::stage_file(data_dir, version, package, "package.zip"));
  TRY_CTX("paquete invalido", check_package(staged, expected));
  const fs::path stage = staged.parent_path();
  const auto files = TRY_CTX("paquete invalido", unpack_package(staged, stage / "bin"));

  // From here the unpacked folder is installed exactly as the folder mode of the differential flow.
  std::error_code ec;
  // The canonical path makes a program reached through a link name the folder it really lives in.
  update::DeltaInstallManifest m{version, fs::weakly_canonical(exe, ec).parent_path().string(), files, "bin_directory"};
  const std::string text = json::to_text(m, json::Style::Pretty);
  TRY(update::replace_file((stage / "delta-install.json").string(),
                           std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600));
  // Only the kind and the two messages are replaced; the caller's time limits and callbacks pass
  // through as given.
  update::DeltaInstallOptions package_options = options;
  package_options.installer_kind = "package";
  package_options.started_message = "Vornix Updater paquete";
  package_options.completed_message = "Completado";
  return update::run_delta_install(data_dir, stage, exe, package_options);
}

} // namespace vornix::updater
