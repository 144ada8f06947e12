#pragma once

// The files of an ingest job's work folder (<data>/.ingest-work/<job id>): yt-dlp's "source." download
// and thumbnail, its partial files, and the names the finished track takes in the music folder.
// Any thread; only the job that owns a work folder touches it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kIngestWorkDirName = ".ingest-work";
inline constexpr std::string_view kAudioNotFound = "archivo de audio descargado no encontrado";

// "ruta no UTF-8: <path with invalid bytes replaced>".
[[nodiscard]] Error non_utf8_path_error(const std::filesystem::path& path);
// The path as UTF-8 text for an external program, or the error above.
[[nodiscard]] Result<std::string> path_to_utf8_string(const std::filesystem::path& path);

// <data>/.ingest-work/<job id>. The id names a folder, so it must be 1–128 ASCII letters, digits,
// "-" or "_": "id de trabajo inválido" otherwise (never a path that leaves .ingest-work).
[[nodiscard]] Result<std::filesystem::path> ingest_work_folder(const std::filesystem::path& data_dir, std::string_view job_id);

// yt-dlp's pieces of an unfinished download, never a download themselves: the ".part" file, its
// fragments (".part-Frag<n>", ".frag.") and state (".ytdl"), and a post-processor's ".temp." copy.
[[nodiscard]] bool is_partial_download_name(std::string_view file_name);

// The newest "source.*" file that is not an image (".jpg", ".webp", ".png"), a partial piece nor
// yt-dlp's unexpanded "source.%(ext)s"; equal times go to the one listed last. Fails with
// kAudioNotFound, or with the listing's error.
[[nodiscard]] Result<std::filesystem::path> find_downloaded_audio(const std::filesystem::path& work_folder);

// source.jpg/.jpeg/.png/.webp over 256 bytes, in that order; else the largest image of those
// extensions (any letter case) over 256 bytes. Nothing on any listing failure.
[[nodiscard]] std::optional<std::filesystem::path> pick_thumbnail_source(const std::filesystem::path& work_folder);

// Whether yt-dlp left something to continue: a partial piece or a "source." file.
[[nodiscard]] bool has_partial_download(const std::filesystem::path& work_folder);
// Whether the folder holds a partial piece (false when it cannot be listed).
[[nodiscard]] bool has_partial_download_pieces(const std::filesystem::path& work_folder);

// folder/stem.ext, else "stem (2).ext", "stem (3).ext"... the first name nothing has (and that
// `also_taken`, when given, does not claim: a name a library row holds). Only a hint: the move that
// takes the name must still refuse to replace (install_new_audio does).
[[nodiscard]] std::filesystem::path unique_file_path(const std::filesystem::path& folder, std::string_view stem,
                                                     std::string_view extension,
                                                     const std::function<bool(const std::filesystem::path&)>& also_taken = {});

} // namespace vornix
