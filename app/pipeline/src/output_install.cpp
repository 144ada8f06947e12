/*
 * Checks a produced or downloaded audio file and moves it to its place under a target name. The
 * container is judged by the first bytes, not by the extension, and a check that finds an unusable
 * output deletes it. Two install routes share the helpers here: one looks for a free name and
 * numbers its way past taken ones, the other replaces a track's own file behind a backup and hands
 * over to the first when the target is some other file. The routes themselves test no more than
 * that the source is a regular file, so size and content checks are separate calls.
 */
#include "vornix/pipeline/output_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "scan.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

using pipeline_detail::remove_quietly;

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Looks at the entry itself and does not follow a link, so a symlink whose target is gone still
// counts as something there. An error that leaves the status unknown counts as nothing.
bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Compares text only: the disk is not consulted, so two names joined by a symlink, or a relative
// and an absolute spelling of one file, come out different.
bool same_path(const fs::path& a, const fs::path& b) {
  auto norm = [](const fs::path& p) {
    auto n = p.lexically_normal();
    // A trailing slash leaves an empty file name after normalizing; dropping it makes "/music/a/"
    // equal to "/music/a". The root has no shorter form and stays as it is.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  return norm(a) == norm(b);
}

// Renames without replacing: EEXIST when the name is taken. File systems without RENAME_NOREPLACE
// get a hard link and an unlink, which refuse a taken name just the same.
std::error_code rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // Just these two codes mean that the call or the flag is not supported. EEXIST has to go back
  // unchanged, since install_new_audio takes it as the sign to try the next number.
  if (err != EINVAL && err != ENOSYS) return {err, std::generic_category()};
  if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  ::unlink(from.c_str());
  return {};
}

} // namespace

std::string_view audio_container_name(AudioContainer c) {
  switch (c) {
  case AudioContainer::Ogg: return "Ogg";
  case AudioContainer::Mp4: return "Mp4";
  case AudioContainer::Flac: return "Flac";
  case AudioContainer::Wav: return "Wav";
  case AudioContainer::Mp3: return "Mp3";
  case AudioContainer::Unknown: return "Unknown";
  }
  return "Unknown";
}

AudioContainer detect_audio_container(std::string_view head) {
  // char may be signed, and then a 0xFF byte would read as -1 and fail the comparison below; the
  // cast prevents that.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  if (head.starts_with("OggS")) return AudioContainer::Ogg;
  if (head.starts_with("RIFF")) return AudioContainer::Wav;
  if (head.starts_with("fLaC")) return AudioContainer::Flac;
  // An MP3 without an ID3 tag starts with a frame header, whose first eleven bits are set: for FF
  // FB, 0xFB & 0xE0 is 0xE0, so it matches.
  if (head.starts_with("ID3") || (head.size() >= 2 && byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0)) return AudioContainer::Mp3;
  if (head.size() < 8) return AudioContainer::Unknown;
  // An MP4 file opens with a four-byte box size, so its "ftyp" mark sits at bytes 4 to 7 and needs
  // at least eight bytes of head.
  if (head.substr(4, 4) == "ftyp") return AudioContainer::Mp4;
  return AudioContainer::Unknown;
}

// A file of exactly kMinDownloadBytes passes. A smaller one is reported but left on disk, unlike
// in validate_output_audio.
Status check_downloaded_size(const fs::path& file) {
  auto meta = file_metadata_with_retry(file, FileEnv{.attempts = 1});
  if (!meta) return fail(meta.error().context("leer archivo descargado"));
  if (meta->size < kMinDownloadBytes)
    return fail(fmt::format("archivo de audio demasiado pequeño ({} bytes); la descarga puede estar incompleta", meta->size));
  return {};
}

// With an input and no output, ffmpeg describes the streams on stderr and then exits with an
// error, so the answer is read from that text and not from an exit code. A run that could not be
// made comes back as an error, which is different from false. The protocol whitelist keeps a
// playlist-like input from making ffmpeg open network addresses.
Result<bool> has_audio_stream(const SidecarLookup& lookup, const fs::path& file, std::stop_token stop) {
  if (!is_valid_utf8(file.native())) return fail("ruta de origen inválida");
  const std::vector<std::string> args{"-hide_banner", "-protocol_whitelist", "file", "-i", file.native()};
  auto out = TRY(run_ffmpeg(lookup, args, std::move(stop)));
  return utf8_lossy(out.stderr_bytes).find("Audio:") != std::string::npos;
}

// Deletes the file when it is too small or its container contradicts the expected format. It
// passes a file it cannot open or that yields fewer than four bytes, because then there is no
// evidence against it.
Status validate_output_audio(const fs::path& file, std::string_view expected) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return fail("archivo de salida no generado");
  const auto size = fs::file_size(file, ec);
  // A size that cannot be read is treated as zero bytes.
  const std::uint64_t bytes = ec ? 0 : size;
  if (bytes < kMinOutputBytes) {
    remove_quietly(file);
    return fail(fmt::format("archivo de salida vacío o inválido ({} bytes)", bytes));
  }
  // Twelve bytes are enough, as detect_audio_container looks no further than the eighth.
  char head[12];
  std::size_t got = 0;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {}; // unreadable but big enough: the player will tell
    in.read(head, sizeof head);
    got = static_cast<std::size_t>(in.gcount());
  }
  if (got < 4) return {};
  const auto found = detect_audio_container(std::string_view(head, got));
  using C = AudioContainer;
  bool accepted = true;
  // For mp3 and wav an unrecognised head is tolerated, but a recognised foreign one is not:
  // expecting "mp3" and finding "OggS" discards the file. An expected name outside this list
  // accepts whatever was found.
  if (expected == "opus" || expected == "ogg") accepted = found == C::Ogg;
  else if (expected == "flac") accepted = found == C::Flac;
  else if (expected == "m4a" || expected == "mp4" || expected == "aac") accepted = found == C::Mp4;
  else if (expected == "mp3") accepted = found == C::Mp3 || found == C::Unknown;
  else if (expected == "wav") accepted = found == C::Wav || found == C::Unknown;
  if (accepted) return {};
  remove_quietly(file);
  return fail(fmt::format("contenedor de audio inconsistente: se esperaba {}, se detectó {}. Archivo descartado para no "
                          "romper la reproducción.",
                          expected, audio_container_name(found)));
}

// "song.opus" gives "song.opus.vornix-bak"; "song", with no extension to keep, gives
// "song.bak.vornix-bak". An extension that is not valid UTF-8 is also replaced by "bak".
fs::path replacement_backup_path(const fs::path& target) {
  auto ext = target.extension().native();
  std::string old = ext.size() > 1 && is_valid_utf8(ext) ? ext.substr(1) : std::string("bak");
  auto backup = target;
  backup.replace_extension(old + ".vornix-bak");
  return backup;
}

// The caller has to use the returned path, since the hand-over to install_new_audio may end at a
// numbered name instead of target. When source already is target, nothing is touched.
Result<fs::path> install_replacement_audio(const fs::path& source, const fs::path& own, const fs::path& target,
                                           const FileEnv& env) {
  const FileOps& ops = env.ops ? *env.ops : real_file_ops();
  if (!is_regular(source)) return fail("archivo de salida no generado");
  if (same_path(source, target)) return target;
  // Only the track's own file gives way; whatever else has the name keeps it.
  if (!same_path(target, own)) return install_new_audio(source, target);
  std::error_code ec;
  // A bare file name has no parent, and asking to create an empty path would be an error.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(target.parent_path())));
  const auto backup = replacement_backup_path(target);
  bool backed_up = false;
  if (something_at(target)) {
    remove_quietly(backup);
    if (!ops.rename(target, backup)) {
      // An old file that will not move is copied to its backup; without any backup it stays untouched.
      if (!ops.copy_file(target, backup)) {
        remove_quietly(backup);
        return fail("no se pudo liberar path canónico para replace");
      }
    }
    // After a copy, unlike after a rename, the old file still sits under the target name, and the
    // rename below has to take that name over.
    backed_up = true;
  }
  if (auto moved = rename_with_retry(source, target, env); !moved) {
    // Putting the old file back is a best effort: its own error is dropped, and the caller gets
    // the one that stopped the install.
    if (backed_up && is_regular(backup)) {
      std::error_code back_ec;
      fs::rename(backup, target, back_ec);
    }
    return fail(fmt::format("no se pudo instalar audio replace: {}", moved.error().to_string()));
  }
  remove_quietly(backup);
  return target;
}

// "/lib/song.opus" gives "/lib/.song.vornix-new.opus", and "/lib/song" gives
// "/lib/.song.vornix-new.bin". Staying in the target's folder keeps the last rename within one
// folder, and the fixed name lets a later install find and clear a leftover.
fs::path pending_install_path(const fs::path& target) {
  const auto ext = target.extension().native();
  return target.parent_path() /
         fmt::format(".{}.vornix-new.{}", target.stem().native(), ext.empty() ? std::string("bin") : ext.substr(1));
}

Result<fs::path> install_new_audio(const fs::path& source, const fs::path& target) {
  if (!is_regular(source)) return fail("archivo de salida no generado");
  const auto folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(folder)));
  const auto pending = pending_install_path(target);
  remove_quietly(pending); // a leftover of a crashed install, or a link planted in its place
  // Across file systems the copy lands under the hidden name, so a half-copied file never has a
  // track's name; the work folder keeps the source until the name is taken.
  bool copied = false;
  fs::rename(source, pending, ec);
  if (ec) {
    if (!is_cross_device_error(ec)) return fail(Error::from_code(ec, path_to_text(pending)).context("instalar audio"));
    ec.clear();
    fs::copy_file(source, pending, ec);
    if (ec) {
      remove_quietly(pending);
      return fail(Error::from_code(ec, path_to_text(pending)).context("copiar audio a la biblioteca"));
    }
    copied = true;
  }
  // Undoes the first step on failure. A copied source never left its folder, so the copy is
  // dropped; a moved one has to be renamed back.
  auto give_back = [&] {
    std::error_code back;
    if (copied) remove_quietly(pending);
    else fs::rename(pending, source, back);
  };
  const auto stem = target.stem().native();
  const auto ext = target.extension().native();
  auto candidate = target;
  // Each try claims the name in one step, so two installs cannot both pick the same free one. The
  // names run "song.opus", "song (2).opus", "song (3).opus" and so on; after "song (10000).opus"
  // is refused the loop gives up.
  for (int n = 2;; ++n) {
    const auto err = rename_noreplace(pending, candidate);
    if (!err) break;
    if (err != std::errc::file_exists || n > 10'000) {
      give_back();
      return fail(Error::from_code(err, path_to_text(candidate)).context("instalar audio"));
    }
    candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
  }
  if (copied) remove_quietly(source);
  return candidate;
}

} // namespace vornix
