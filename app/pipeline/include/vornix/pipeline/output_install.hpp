#pragma once

// The checks and moves that keep a file that cannot play, or half a file, out of the music folder:
// the size of a download, whether a file has an audio stream, the converted file's size and container,
// and the two ways a finished file reaches its name (a new track, or the media of an existing one).
// The calling job's thread; no lock.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

inline constexpr std::uint64_t kMinDownloadBytes = 4096;
inline constexpr std::uint64_t kMinOutputBytes = 1024;

enum class AudioContainer { Ogg, Mp4, Flac, Wav, Mp3, Unknown };
[[nodiscard]] std::string_view audio_container_name(AudioContainer c);
// From a file's first (up to 12) bytes.
[[nodiscard]] AudioContainer detect_audio_container(std::string_view head);

// "archivo de audio demasiado pequeño (N bytes); la descarga puede estar incompleta" up to 4095 bytes;
// "leer archivo descargado" around an unreadable file. Neither opens nor deletes the file.
[[nodiscard]] Status check_downloaded_size(const std::filesystem::path& file);

// Whether ffmpeg ("-hide_banner", then the file as its only input) prints an "Audio:" stream line.
// "ruta de origen inválida" for a path that is not UTF-8; the runner's errors pass through.
[[nodiscard]] Result<bool> has_audio_stream(const SidecarLookup& lookup, const std::filesystem::path& file,
                                            std::stop_token stop = {});

// The converted file must exist ("archivo de salida no generado"), hold at least 1024 bytes and carry
// the container of `expected_extension`; a file that fails the size or the container is deleted.
[[nodiscard]] Status validate_output_audio(const std::filesystem::path& file, std::string_view expected_extension);

// "song.opus" → "song.opus.vornix-bak"; "song" → "song.bak.vornix-bak".
[[nodiscard]] std::filesystem::path replacement_backup_path(const std::filesystem::path& target);

// Puts `source` at `target` as the new media of a track whose file is `own`. When `target` is that own
// file, the old file goes to its backup first (by rename, or by copy when it will not rename); when it
// can be neither, nothing is deleted and the install fails with "no se pudo liberar path canónico para
// replace". A failed move puts the backup back and fails with "no se pudo instalar audio replace:
// <why>". Any other target is installed as a new file is (install_new_audio): a file that is not the
// track's own is never replaced. Gives the name taken.
[[nodiscard]] Result<std::filesystem::path> install_replacement_audio(const std::filesystem::path& source,
                                                                      const std::filesystem::path& own,
                                                                      const std::filesystem::path& target,
                                                                      const FileEnv& env = {});

// The hidden name a new file waits under beside its final name: ".<stem>.vornix-new.<ext>".
[[nodiscard]] std::filesystem::path pending_install_path(const std::filesystem::path& target);

// Installs a new track's file from the work folder: moved (copied across file systems) to its hidden
// pending name in the target's folder, then renamed to `target` without replacing anything; when that
// name is taken, "stem (2).ext", "stem (3).ext"... No file of the folder is ever replaced, and only a
// whole file ever carries a track's name. Gives the name taken. On failure the pending file is removed
// and the source stays where it was.
[[nodiscard]] Result<std::filesystem::path> install_new_audio(const std::filesystem::path& source,
                                                              const std::filesystem::path& target);

} // namespace vornix
