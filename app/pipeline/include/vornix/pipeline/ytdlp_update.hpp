#pragma once

// Replacing our own copy of yt-dlp ("<data>/binaries/yt-dlp") with the latest release. Never
// "yt-dlp -U": the release's asset, its SHA2-256SUMS and the signature of those are fetched over
// https, the signature is checked with gpgv against the pinned release key, the asset against its
// sum, and the new program must answer --version before it takes the place of the old one (kept as
// "yt-dlp.bak"). A system yt-dlp is never touched: our copy is looked up before it. One update at a
// time in the process. Blocks the calling thread (a worker).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

// The yt-dlp release signing key's fingerprint.
inline constexpr std::string_view kYtdlpSigningFingerprint = "AC0CBBE6848D6A873464AF4E57CF65933B5A7581";
// The armoured public key block shipped in the program (data/keys/yt-dlp-signing-key.asc).
[[nodiscard]] std::string_view ytdlp_signing_key_armored();

struct YtdlpUpdateSettings {
  bool enabled = true;
  std::filesystem::path data_dir; // the copy lives in <data>/binaries
  SidecarLookup lookup;           // where gpgv is found
  std::string release_base = "https://github.com/yt-dlp/yt-dlp/releases/latest/download/";
  std::string asset_name = "yt-dlp"; // the platform-independent zipapp
  std::filesystem::path key_file;    // an armoured key to trust instead of the shipped one
  std::string fingerprint = std::string(kYtdlpSigningFingerprint);
  std::string ca_file; // a PEM bundle instead of the system store
  std::size_t min_bytes = 1u << 20;
  std::size_t max_bytes = 64u << 20;

  [[nodiscard]] static YtdlpUpdateSettings defaults_for(const std::filesystem::path& data_dir);
};

// True when a verified new program is in place. Errors: "actualización de yt-dlp desactivada",
// "actualización de yt-dlp en curso", "descargar yt-dlp: …", "descarga de yt-dlp inválida (muy
// pequeña)", "firma de yt-dlp no válida", "suma SHA-256 de yt-dlp no coincide", "yt-dlp descargado no
// arranca", "escribir yt-dlp actualizado: …". A failure leaves the old program as it was.
[[nodiscard]] Result<bool> update_ytdlp_binary(const YtdlpUpdateSettings& settings);

// The downloader's repair (the start-up refresh), when its health file asks for it (a pending refresh, or three
// extractor failures in a row): `update` (empty: update_ytdlp_binary with the data folder's defaults); once it
// worked, the counters reset and a successful "startup_refresh" recorded; a failure recorded as such while the
// health file still asks, and tried again at the next start. Blocks: a worker's.
void run_downloader_refresh(const std::filesystem::path& data_dir, const std::function<Result<bool>()>& update = {});

// Where the releases are fetched instead of GitHub (a stand-in's address in tests).
inline constexpr std::string_view kYtdlpReleaseBaseEnv = "VORNIX_YTDLP_RELEASE_BASE";

// The armoured block's binary key (the form gpgv reads as a keyring), or nothing.
[[nodiscard]] std::optional<std::string> dearmor_public_key(std::string_view armored);

} // namespace vornix
