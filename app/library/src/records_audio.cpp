// A track's audio handed to the page: its bytes, checked against the music root, and its MIME type.

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "records_common.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/records.hpp"
#include "vornix/library/records_hidden.hpp"
#include "vornix/vault/encryption.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Whole components: `path` is `root` or lies below it.
bool lies_within(const fs::path& root, const fs::path& path) { return std::ranges::mismatch(root, path).in1 == root.end(); }

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Result<Track> require_track(Database& db, std::string_view id) {
  auto track = TRY(get_track_by_id(db, id));
  if (!track) return fail("Pista no encontrada");
  return std::move(*track);
}

} // namespace

std::optional<std::string_view> sniff_audio_mime(std::string_view head) {
  if (head.size() <= 3) return std::nullopt;
  if (head.starts_with("OggS")) return "audio/ogg";
  if (head.starts_with("RIFF")) return "audio/wav";
  if (head.starts_with("fLaC")) return "audio/flac";
  const auto b0 = static_cast<unsigned char>(head[0]);
  const auto b1 = static_cast<unsigned char>(head[1]);
  if (head.starts_with("ID3") || (b0 == 0xFF && (b1 & 0xE0) == 0xE0)) return "audio/mpeg";
  if (head.size() >= 8 && head.substr(4, 4) == "ftyp") return "audio/mp4";
  return std::nullopt;
}

std::string_view audio_mime_from_extension(const fs::path& path) {
  const std::string raw = path.extension().string();
  if (raw.size() < 2 || !is_valid_utf8(raw)) return "application/octet-stream";
  const std::string ext = ascii_lower(std::string_view(raw).substr(1));
  if (ext == "ogg" || ext == "opus") return "audio/ogg";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "m4a" || ext == "aac" || ext == "mp4") return "audio/mp4";
  if (ext == "wav") return "audio/wav";
  if (ext == "flac") return "audio/flac";
  if (ext == "aif" || ext == "aiff" || ext == "aifc") return "audio/aiff";
  if (ext == "webm") return "audio/webm";
  if (ext == "mka" || ext == "mkv") return "audio/x-matroska";
  if (ext == "wma") return "audio/x-ms-wma";
  if (ext == "wv") return "audio/x-wavpack";
  return "application/octet-stream";
}

namespace {

// The path checks every door shares: the row's file exists and lies inside the music root by canonical path.
Result<fs::path> checked_audio_file(AppState& state, const Track& track) {
  const fs::path stored(track.file_path);
  std::error_code ec;
  if (!fs::exists(fs::status(stored, ec)) || ec) return fail("Archivo no encontrado: " + track.file_path);
  const fs::path file = fs::canonical(stored, ec);
  if (ec) return fail("Ruta inválida: " + system_error_text(ec));
  const fs::path root = TRY(canonical_music_root(state));
  if (!lies_within(root, file)) return fail("La ruta del audio está fuera de la biblioteca");
  return file;
}

// The caller holds the library lock (`db`).
Result<TrackAudio> open_audio_locked(AppState& state, Database& db, std::string_view track_id) {
  const auto id = TRY(validate_ipc_id("track_id", track_id));
  const Track track = TRY(require_track(db, id));
  TrackAudio out{.file = TRY(checked_audio_file(state, track)), .opened = std::nullopt};
  auto opened = open_track_file_through_vault(state, db, {track.id}, out.file);
  if (!opened && opened.error().message() == kVaultLockedText) return std::unexpected(opened.error());
  if (!opened) return fail("No se pudo leer el audio: " + opened.error().to_string());
  if (*opened) {
    out.opened = std::move(**opened);
    return out;
  }
  // A folder or a pipe under the root is no audio file, and reading a pipe would never end.
  if (!is_plain_file(out.file)) return fail("No se pudo leer el audio: no es un archivo regular");
  return out;
}

} // namespace

Result<TrackAudio> open_track_audio(AppState& state, std::string_view track_id) {
  auto db = TRY(records::lock_library(state));
  return open_audio_locked(state, *db, track_id);
}

Result<std::vector<std::uint8_t>> read_track_audio(AppState& state, std::string_view track_id) {
  // Held to the end, the read included, so the row and its file cannot change under the command.
  auto db = TRY(records::lock_library(state));
  auto audio = TRY(open_audio_locked(state, *db, track_id));
  if (audio.opened) return std::move(*audio.opened);
  auto bytes = read_file_with_retry(audio.file);
  if (!bytes) return fail("No se pudo leer el audio: " + bytes.error().to_string());
  return std::move(*bytes);
}

Result<std::optional<std::vector<std::uint8_t>>> open_track_file_through_vault(AppState& state, Database& locked_db,
                                                                               const std::vector<std::string>& track_ids,
                                                                               const fs::path& file) {
  const auto filter = TRY(vault_filter_for(state, locked_db));
  for (const auto& id : track_ids)
    if (TRY(track_is_hidden(locked_db, filter.get(), id))) return fail(std::string(kVaultLockedText));
  // Only a regular file is peeked at: a pipe would block the read.
  if (!state.vault || !is_plain_file(file) || !TRY(is_file_encrypted(file))) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional(TRY(read_track_bytes_decrypted(*state.vault, file)));
}

Result<std::string> get_track_audio_mime(AppState& state, std::string_view track_id) {
  const auto id = TRY(validate_ipc_id("track_id", track_id));
  const auto filter = TRY(current_vault_filter(state));
  auto db = TRY(records::lock_library(state));
  const Track track = TRY(require_track(*db, id));
  if (TRY(track_is_hidden(*db, filter.get(), track.id))) return fail(std::string(kVaultLockedText));
  const fs::path file(track.file_path);
  // Only a regular file is opened: a pipe would block the read.
  if (is_plain_file(file)) {
    std::array<char, 12> head{};
    std::ifstream in(file, std::ios::binary);
    if (in) {
      in.read(head.data(), head.size());
      if (auto mime = sniff_audio_mime(std::string_view(head.data(), static_cast<std::size_t>(in.gcount()))))
        return std::string(*mime);
    }
  }
  return std::string(audio_mime_from_extension(file));
}

} // namespace vornix
