#include "vornix/pipeline/ytdlp_update.hpp"
#include "vornix/base/read_file.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/net/http_client.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kSumsCap = 1u << 20;
constexpr std::chrono::milliseconds kGpgvLimit{30'000};
constexpr std::chrono::milliseconds kVersionLimit{30'000};

std::mutex& update_mutex() {
  static std::mutex m;
  return m;
}

// Removes the update's scratch folder whatever happens.
struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Result<std::string> fetch_small(const YtdlpUpdateSettings& s, std::string_view name) {
  net::HttpRequest req;
  req.url = s.release_base + std::string(name);
  req.ca_file = s.ca_file;
  req.max_body = kSumsCap;
  req.timeout = std::chrono::milliseconds(60'000);
  auto res = TRY_CTX("descargar yt-dlp", net::http_request(req));
  if (!res.ok()) return fail(fmt::format("descargar yt-dlp: HTTP {} ({})", res.status, name));
  return std::move(res.body);
}

// The asset, streamed into `target`; its size.
Result<std::size_t> fetch_asset(const YtdlpUpdateSettings& s, const fs::path& target) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return fail("escribir yt-dlp actualizado: no se pudo crear el archivo temporal");
  std::size_t size = 0;
  net::HttpRequest req;
  req.url = s.release_base + s.asset_name;
  req.ca_file = s.ca_file;
  req.max_body = s.max_bytes;
  req.timeout = std::chrono::milliseconds(600'000);
  req.on_body = [&](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    size += piece.size();
    return static_cast<bool>(out);
  };
  auto res = TRY_CTX("descargar yt-dlp", net::http_request(req));
  out.close();
  if (!out) return fail("escribir yt-dlp actualizado: escritura incompleta");
  if (!res.ok()) return fail(fmt::format("descargar yt-dlp: HTTP {} ({})", res.status, s.asset_name));
  return size;
}

std::string fingerprint_form(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// gpgv's status lines must name a valid signature by the pinned key (or its primary key).
bool signature_by(std::string_view status, std::string_view fingerprint) {
  const std::string want = fingerprint_form(fingerprint);
  if (want.empty()) return false;
  while (!status.empty()) {
    const auto nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view{} : status.substr(nl + 1);
    if (!line.starts_with("[GNUPG:] VALIDSIG ")) continue;
    line.remove_prefix(18);
    std::vector<std::string_view> words;
    while (!line.empty()) {
      const auto sp = line.find(' ');
      words.push_back(line.substr(0, sp));
      line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    }
    if (!words.empty() && fingerprint_form(words.front()) == want) return true;
    if (words.size() >= 10 && fingerprint_form(words.back()) == want) return true;
  }
  return false;
}

// The hex sum that SHA2-256SUMS gives for `name` ("<hex>  <name>" or "<hex> *<name>").
std::optional<std::string> sum_for(std::string_view sums, std::string_view name) {
  while (!sums.empty()) {
    const auto nl = sums.find('\n');
    std::string_view line = trim_ascii_space(sums.substr(0, nl));
    sums = nl == std::string_view::npos ? std::string_view{} : sums.substr(nl + 1);
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view file = trim_ascii_space(line.substr(sp));
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file == name) return ascii_lower(line.substr(0, sp));
  }
  return std::nullopt;
}

Result<std::string> read_all(const fs::path& p) {
  auto text = read_whole_file(p);
  if (!text) return fail("leer yt-dlp");
  return std::move(*text);
}

} // namespace

YtdlpUpdateSettings YtdlpUpdateSettings::defaults_for(const fs::path& data_dir) {
  YtdlpUpdateSettings s;
  s.data_dir = data_dir;
  s.lookup = SidecarLookup::for_data_dir(data_dir);
  // Tests point it at a stand-in on 127.0.0.1; the signature is checked against the same pinned key either way.
  if (const char* base = std::getenv(kYtdlpReleaseBaseEnv.data()); base != nullptr && *base != '\0') s.release_base = base;
  return s;
}

void run_downloader_refresh(const fs::path& data_dir, const std::function<Result<bool>()>& update) {
  auto updated = update ? update() : update_ytdlp_binary(YtdlpUpdateSettings::defaults_for(data_dir));
  if (updated) {
    (void)reset_ytdlp_failure_counters(data_dir);
    record_ytdlp_outcome("startup_refresh", true);
    return;
  }
  // The repair is tried again at the next start while the health file still asks for it.
  if (load_ytdlp_health(data_dir)) record_ytdlp_outcome("startup_refresh", false);
}

std::optional<std::string> dearmor_public_key(std::string_view armored) {
  constexpr std::string_view kBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
  constexpr std::string_view kEnd = "-----END PGP PUBLIC KEY BLOCK-----";
  const auto b = armored.find(kBegin);
  const auto e = armored.find(kEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return std::nullopt;
  std::string_view body = armored.substr(b + kBegin.size(), e - b - kBegin.size());
  // Header lines end at the first empty line; the checksum line starts with "=".
  const auto blank = body.find("\n\n");
  const auto blank_crlf = body.find("\r\n\r\n");
  if (blank != std::string_view::npos) body.remove_prefix(blank + 2);
  else if (blank_crlf != std::string_view::npos) body.remove_prefix(blank_crlf + 4);
  std::string b64;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    const auto line = trim_ascii_space(body.substr(0, nl));
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (line.starts_with('=')) break;
    b64 += line;
  }
  auto bytes = base64_decode(b64);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

Result<bool> update_ytdlp_binary(const YtdlpUpdateSettings& s) {
  if (!s.enabled) return fail("actualización de yt-dlp desactivada");
  if (s.data_dir.empty()) return fail("binario yt-dlp no encontrado");
  std::unique_lock lock(update_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return fail("actualización de yt-dlp en curso");

  const fs::path bin = s.data_dir / "binaries";
  TRY_CTX("escribir yt-dlp actualizado", create_private_directories(bin));
  ScratchDir scratch{bin / fmt::format(".yt-dlp-update-{}", uuid_v4())};
  std::error_code ec;
  fs::create_directory(scratch.path, ec);
  if (ec) return fail(fmt::format("escribir yt-dlp actualizado: {}", system_error_text(ec)));

  std::string key_text;
  if (!s.key_file.empty()) key_text = TRY_CTX("leer clave de yt-dlp", read_all(s.key_file));
  else key_text = std::string(ytdlp_signing_key_armored());
  const auto keyring = dearmor_public_key(key_text);
  if (!keyring) return fail("firma de yt-dlp no válida: clave ilegible");

  const std::string sums = TRY(fetch_small(s, "SHA2-256SUMS"));
  const std::string sig = TRY(fetch_small(s, "SHA2-256SUMS.sig"));
  const fs::path asset = scratch.path / "yt-dlp.new";
  const std::size_t size = TRY(fetch_asset(s, asset));
  if (size < s.min_bytes) return fail("descarga de yt-dlp inválida (muy pequeña)");

  const fs::path keyring_file = scratch.path / "key.gpg";
  const fs::path sums_file = scratch.path / "SHA2-256SUMS";
  const fs::path sig_file = scratch.path / "SHA2-256SUMS.sig";
  TRY_CTX("escribir yt-dlp actualizado", write_file_with_retry(keyring_file, *keyring));
  TRY_CTX("escribir yt-dlp actualizado", write_file_with_retry(sums_file, sums));
  TRY_CTX("escribir yt-dlp actualizado", write_file_with_retry(sig_file, sig));
  const std::vector<std::string> gpgv_args{"--status-fd",     "1", "--keyring", keyring_file.string(), sig_file.string(),
                                           sums_file.string()};
  auto verified = run_sidecar_blocking(s.lookup, "gpgv", gpgv_args, kGpgvLimit);
  if (!verified || !verified->success || !signature_by(verified->stdout_bytes, s.fingerprint))
    return fail("firma de yt-dlp no válida");

  const auto want = sum_for(sums, s.asset_name);
  const std::string got = sha256_hex(TRY(read_all(asset)));
  if (!want || *want != got) return fail("suma SHA-256 de yt-dlp no coincide");

  if (::chmod(asset.c_str(), 0755) != 0) return fail("escribir yt-dlp actualizado: chmod");
  SidecarLookup probe{.binaries_dir = scratch.path, .search_path = {}};
  fs::rename(asset, scratch.path / "yt-dlp", ec);
  if (ec) return fail(fmt::format("escribir yt-dlp actualizado: {}", system_error_text(ec)));
  auto version = run_sidecar_blocking(probe, "yt-dlp", std::vector<std::string>{"--version"}, kVersionLimit);
  if (!version || !version->success || trim_white_space(version->stdout_bytes).empty())
    return fail("yt-dlp descargado no arranca");

  // yt-dlp stays under its name at every instant: the backup is a second link to it, and one rename
  // puts the new program over it.
  const fs::path target = bin / "yt-dlp", backup = bin / "yt-dlp.bak";
  if (fs::symlink_status(target, ec).type() == fs::file_type::regular) {
    fs::remove(backup, ec);
    fs::create_hard_link(target, backup, ec);
    if (ec) fs::copy_file(target, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("escribir yt-dlp actualizado: {}", system_error_text(ec)));
  }
  fs::rename(scratch.path / "yt-dlp", target, ec);
  if (ec) return fail(fmt::format("escribir yt-dlp actualizado: {}", system_error_text(ec))); // the old program stays in service
  return true;
}

} // namespace vornix
