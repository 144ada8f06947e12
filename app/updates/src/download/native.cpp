/*
 * Updates the program by fetching a small JSON document over https, downloading the package it
 * names into memory, and checking the minisign signature before anything is installed. The package
 * then goes to the install hook or, without one, to install_into_program_folder, which unpacks it
 * to a stage folder and swaps the files in under a lock and a journal. At the end a marker file is
 * written and recorded as the pending update. run_native_update drives these steps, and a failure
 * in one of them ends the run.
 */
#include "vornix/updates/native.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "vornix/base/json.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/payloads.hpp"
#include "vornix/update/journal.hpp"
#include "vornix/update/stage.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/update/version.hpp"
#include "vornix/updates/download.hpp"
#include "vornix/updates/transfer.hpp"
#include "vornix/vault/zip.hpp"

// Tells the JSON reader which members to fill. All three are required, so a document lacking one
// is refused. The specialization has to stand before the first from_text call for this type.
template <>
struct vornix::json::Record<vornix::updates::NativeUpdateDocument> {
  using T = vornix::updates::NativeUpdateDocument;
  static constexpr std::string_view name = "NativeUpdateDocument";
  static constexpr auto fields = std::tuple{json::required("version", &T::version), json::required("url", &T::url),
                                            json::required("signature", &T::signature)};
};

namespace vornix::updates {

namespace fs = std::filesystem;

namespace {

// The document may have 65,536 bytes; the package and each unpacked entry may have 1,073,741,824.
// The package is held in memory, so its cap also bounds that buffer.
constexpr std::uint64_t kDocumentCap = 64 * 1024;
constexpr std::uint64_t kPackageCap = 1ull << 30;
constexpr std::uint64_t kEntryCap = 1ull << 30;

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme == "https://";
}

std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
  const std::string_view t = trim_ascii_space(text);
  // Decoded data is shorter than its Base64 text, so a buffer of the text's size is enough; it is
  // cut to the real length afterwards.
  std::vector<std::uint8_t> out(t.size());
  std::size_t length = 0;
  // No end pointer is given, so libsodium fails on trailing characters instead of stopping at
  // them. No characters are ignored either, so a line break inside the text is an error.
  if (sodium_base642bin(out.data(), out.size(), t.data(), t.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) !=
      0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b": the carriage
// return is dropped and the final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The key line of a minisign public key: "Ed", 8 bytes of key id, 32 bytes of key. The setting holds
// the Base64 of the whole key file (its comment line and the key line) or the key line alone.
Result<std::vector<std::uint8_t>> decode_minisign_key(std::string_view setting) {
  std::string_view key_line = trim_ascii_space(setting);
  // Declared outside the block because key_line may point into it until the decoding below.
  std::string file_text;
  // 42 decoded bytes are the key line itself (2 + 8 + 32). Another length is taken as the text of
  // a key file, whose second line holds the key.
  if (auto outer = base64_bytes(key_line); outer && outer->size() != 42) {
    file_text.assign(outer->begin(), outer->end());
    const auto lines = lines_of(file_text);
    if (lines.size() < 2) return fail("clave minisign inválida");
    key_line = lines[1];
  }
  auto key = base64_bytes(key_line);
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return fail("clave minisign inválida");
  return std::move(*key);
}

// Expects a package whose signature has already been checked. All entries are written to the stage
// folder before the program folder changes, so a bad entry ends the run with the installed files
// untouched.
Status install_into_program_folder(std::span<const std::uint8_t> package, const fs::path& data_dir, std::string_view version,
                                   const fs::path& program) {
  auto zip = TRY_CTX("paquete nativo", ZipReader::from_bytes(std::vector<std::uint8_t>(package.begin(), package.end())));
  fs::path exe = program;
  std::error_code ec;
  // With no program path given, the link to the running executable tells which folder to update.
  if (exe.empty()) exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return fail("resolver ejecutable");
  const fs::path install_dir = exe.parent_path();

  const fs::path stage = TRY(update::ensure_stage_dir(data_dir, std::string(version) + "-native"));
  const fs::path bin = stage / "bin";
  // Files left from an earlier attempt have to go, since O_EXCL below refuses a name that already
  // exists.
  fs::remove_all(bin, ec);
  make_private_directories(bin, ec);
  if (ec) return fail(Error::from_code(ec, bin.string()));
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    const auto info = TRY(zip.entry(i));
    const std::string& name = info.name;
    // Only plain file names are accepted. A separator or ".." could lead out of the stage folder
    // and, at the swap, out of the program folder.
    if (info.is_folder() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
      return fail(fmt::format("entrada no válida en el paquete: {}", name));
    const auto bytes = TRY(zip.read_all(i, kEntryCap));
    struct stat st {};
    // A file that replaces an installed one takes over its permission bits, so an executable with
    // 0755 stays executable. A new file gets 0644.
    const mode_t mode = ::stat((install_dir / name).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
    UniqueFd fd(::open((bin / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.open()) return fail(Error::from_errno(errno, (bin / name).string()));
    // The process umask may have removed bits when the file was created; fchmod sets the intended
    // mode exactly.
    if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fchmod(fd.get(), mode) != 0)
      return fail(Error::from_errno(errno, (bin / name).string()));
  }
  // Journaled like the updater's install, so that a start after a cut-off run puts the old set back.
  auto lock = TRY(update::try_install_lock(data_dir));
  // An error while locking has already returned above. An empty result means that another install
  // holds the lock. Ours is kept in a local variable until the function returns.
  if (!lock) return fail("otra instalación está en curso");
  auto journal = update::new_update_journal(std::string(version), stage.string());
  // The journal has to be on disk before the first file is swapped, or a start after a crash would
  // not know that an install was under way.
  TRY(update::record_install_phase(data_dir, journal, update::InstallPhase::Installing, "Instalación nativa", 50));
  // The callback stores the records it is given and writes the journal, and its status goes back
  // to swap_dir_files.
  auto swapped = update::swap_dir_files(bin, install_dir, [&](const std::vector<update::SwapRecord>& records) {
    journal.swaps = records;
    return update::write_update_journal(data_dir, journal);
  });
  if (!swapped) {
    // Set before the phase is recorded, because the message of the Failed phase is built from it.
    journal.error = swapped.error().to_string();
    // The failed run undid its swaps; what it could not put back stays listed for the next start.
    if (update::revert_recorded_swaps(journal.swaps)) journal.swaps.clear();
    (void)update::record_install_phase(data_dir, journal, update::InstallPhase::Failed, "Error: " + *journal.error, 0);
    // The caller gets the swap error. The result of recording the failure is dropped so that it
    // cannot take its place.
    return std::unexpected(std::move(swapped.error()));
  }
  (void)update::record_install_phase(data_dir, journal, update::InstallPhase::Completed, "Instalación nativa completada", 100);
  // The stage is dropped after the swap has succeeded; a failed run returns earlier and keeps it.
  update::discard_stage_dir(data_dir, std::string(version) + "-native");
  return {};
}

} // namespace

Result<NativeUpdateDocument> read_native_update_document(std::string_view text) {
  return with_context(json::from_text<NativeUpdateDocument>(text), "documento de actualización nativa");
}

// Expects the four lines of a minisign signature: a comment, the signature, the trusted comment
// and the global signature. The key id is compared before the costly check, so a signature from
// another key gets its own message.
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_text, std::string_view public_key) {
  // libsodium returns 1 when it was already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) return fail("libsodium no disponible");
  const auto key = TRY(decode_minisign_key(public_key));
  const auto lines = lines_of(signature_text);
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) return fail("firma minisign mal formada");
  const auto sig = base64_bytes(lines[1]);
  // 74 bytes are a 2-byte algorithm mark, the 8-byte key id and the 64-byte Ed25519 signature.
  if (!sig || sig->size() != 74) return fail("firma minisign mal formada");
  // "ED" means that the signature covers a BLAKE2b hash of the data, "Ed" that it covers the data
  // itself. The marks differ only in case, so the comparison must respect it.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return fail("algoritmo de firma minisign no soportado");
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, key.begin() + 2)) return fail("la firma minisign es de otra clave");
  // Skips the mark and the key id, 2 + 8 bytes, in the key as in the signature.
  const std::uint8_t* pk = key.data() + 10;
  const std::uint8_t* signature = sig->data() + 10;

  int ok = 0;
  if (prehashed) {
    // minisign signs the 64-byte hash, which is the maximum size of generichash; a shorter digest
    // would not verify.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(signature, digest.data(), digest.size(), pk);
  } else {
    ok = crypto_sign_verify_detached(signature, data.data(), data.size(), pk);
  }
  if (ok != 0) return fail("firma minisign no válida");

  // The trusted comment is signed together with the signature.
  const std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  const auto global = base64_bytes(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("firma minisign mal formada");
  // The signed message is the 64 signature bytes followed by the comment text without its prefix,
  // in this order. A changed comment therefore fails even when the package itself verifies.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), pk) != 0)
    return fail("comentario de confianza minisign no válido");
  return {};
}

// Returns the path of the marker file. The address, the key setting, the version and the package
// address are checked before the large download, so a wrong setting costs little.
Result<std::string> run_native_update(EventSink& app, const fs::path& data_dir, const update::UpdateManifest& m,
                                      const UpdateSettings& settings, const NativeInstallHooks& hooks) {
  native_cancel_requested().store(false);
  if (!m.updater_json_url) return fail("updater_json_url no configurado");
  const std::string& endpoint = *m.updater_json_url;
  if (!is_https(endpoint)) return fail(Error("solo se admite https").context("updater_json_url inválida"));
  if (settings.native_pubkey.empty()) return fail("clave pública del updater no configurada");

  const auto text = TRY(update_http_get_text(endpoint, kDocumentCap, settings));
  const auto doc = TRY(read_native_update_document(text));
  if (!update::is_newer_version(update::CURRENT_VERSION, doc.version)) return fail("el servidor no reporta actualización nativa");
  const std::string& version = doc.version;
  // The version becomes part of the stage folder and marker names, so it may hold neither a
  // separator nor a NUL.
  if (version.find('/') != std::string::npos || version.find('\0') != std::string::npos || version == "." || version == "..")
    return fail("versión nativa no válida como nombre de archivo");
  if (!is_https(doc.url)) return fail("el paquete nativo solo se descarga por https");

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> package;
  std::uint64_t counted = 0;
  std::uint64_t total = 0;
  UpdateGet get;
  get.url = doc.url;
  get.max_body = kPackageCap;
  // Resets the buffer and the count, so the package holds the body of the latest answer alone. The
  // total is 0 when the server states no length.
  get.on_head = [&](const UpdateResponseHead& head) -> Status {
    package.clear();
    counted = 0;
    total = head.content_length.value_or(0);
    return {};
  };
  get.on_chunk = [&](std::string_view piece) -> Status {
    package.insert(package.end(), piece.begin(), piece.end());
    // After a cancel the pieces are no longer counted or reported. The run is refused once the
    // transfer has returned.
    if (native_cancel_requested().load()) return {};
    counted += piece.size();
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
    auto p = make_update_download_progress(version, counted, total, elapsed, std::string("native"), std::string("downloading"));
    p.differential = m.differential_url.has_value();
    (void)emit_update_download_progress(app, p);
    return {};
  };
  if (auto head = update_http_get(get, settings); !head) return fail(head.error().error);
  // A cancelled download installs nothing.
  if (native_cancel_requested().load()) return fail("descarga cancelada");
  // Covers the very bytes that are installed next: the package stays in memory, so no file on disk
  // can change between check and install.
  TRY(verify_minisign(package, doc.signature, settings.native_pubkey));

  // A hook replaces the built-in install completely, including its stage folder, lock and journal.
  if (hooks.install) TRY(hooks.install(package));
  else TRY(install_into_program_folder(package, data_dir, version, settings.program_path));

  TRY(update::update_update_state(data_dir, [](update::VornixUpdateState& s) {
    s.pending_download_kind = "native";
    s.pending_native_install = true;
  }));
  // The package itself is not kept as a file, so this marker serves as the pending installer path.
  // It holds the address of the update document.
  const fs::path marker = pending_dir(data_dir) / ("vornix-" + version + ".native");
  std::error_code ec;
  make_private_directories(marker.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec, marker.parent_path().string()));
  {
    // O_TRUNC lets a repeated run for the same version write the marker again.
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.open() || ::write(fd.get(), endpoint.data(), endpoint.size()) != static_cast<ssize_t>(endpoint.size()))
      return fail(Error::from_errno(errno, marker.string()));
  }
  // The digest stored here is that of the marker, not of the package. This call also sets the
  // phase to Ready and clears the failure count.
  TRY(mark_update_ready(data_dir, version, marker, DownloadKind::native));
  return marker.string();
}

} // namespace vornix::updates
