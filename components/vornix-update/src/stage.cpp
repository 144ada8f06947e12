#include "vornix/update/stage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "vornix/base/ids.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/update/files.hpp"

namespace vornix::update {
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> fs_error(std::error_code ec, std::string phrase = {}) {
  Error e = Error::from_code(ec);
  return std::unexpected(phrase.empty() ? std::move(e) : std::move(e).context(std::move(phrase)));
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

} // namespace

Result<fs::path> stage_dir_path(const fs::path& data_dir, std::string_view version) {
  std::string_view rest = version;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  const std::string folder = "v" + std::string(rest);
  if (!is_plain_name(folder)) return fail("versión no válida para stage: " + std::string(version));
  return data_dir / "vornix-updates" / "stage" / folder;
}

Result<fs::path> ensure_stage_dir(const fs::path& data_dir, std::string_view version) {
  fs::path dir = TRY(stage_dir_path(data_dir, version));
  std::error_code ec;
  make_private_directories(dir, ec);
  if (ec) return fs_error(ec, "crear stage");
  return dir;
}

Result<fs::path> stage_file(const fs::path& data_dir, std::string_view version, const fs::path& source, std::string_view name) {
  if (!is_plain_name(name)) return fail("nombre no válido para stage: " + std::string(name));
  const fs::path dir = TRY(ensure_stage_dir(data_dir, version));
  const fs::path target = dir / name, tmp = dir / (std::string(name) + ".tmp");
  std::error_code ec;
  fs::remove(tmp, ec); // a leftover copy, or a link planted there, is replaced rather than followed
  fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return fs_error(ec, "copiar a stage " + tmp.string());
  if (fs::symlink_status(target, ec).type() == fs::file_type::regular) {
    fs::remove(target, ec);
    if (ec) return fs_error(ec);
  }
  fs::rename(tmp, target, ec);
  if (ec) return fs_error(ec, "commit stage " + target.string());
  return target;
}

void discard_stage_dir(const fs::path& data_dir, std::string_view version) {
  auto dir = stage_dir_path(data_dir, version);
  if (!dir || !is_real_dir(data_dir / "vornix-updates") || !is_real_dir(data_dir / "vornix-updates" / "stage")) return;
  std::error_code ec;
  fs::remove_all(*dir, ec); // a link in its place is removed itself, never followed
}

fs::path prev_path(const fs::path& target) { return fs::path(target.string() + ".prev"); }

namespace {

// Puts `from`'s content under `to` by a copy beside `to` and one rename, so `to` is whole at every instant.
Status copy_into_place(const fs::path& from, const fs::path& to) {
  const fs::path tmp = to.string() + ".new";
  std::error_code ec;
  fs::remove(tmp, ec); // a leftover, or a link planted there, is replaced rather than followed
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code undo;
    fs::remove(tmp, undo);
    return fs_error(ec, "copiar " + to.string());
  }
  return {};
}

} // namespace

Result<SwappedFile> swap_file_with_prev(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  if (fs::symlink_status(staged, ec).type() != fs::file_type::regular) return fail("staged no encontrado: " + staged.string());
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fs_error(ec);
  }
  SwappedFile done{target, prev_path(target), false};
  const auto target_type = fs::symlink_status(target, ec).type();
  if (target_type == fs::file_type::symlink) return fail("destino es un enlace simbólico: " + target.string());
  if (target_type == fs::file_type::regular) {
    const auto prev_type = fs::symlink_status(done.prev_path, ec).type();
    if (prev_type == fs::file_type::regular || prev_type == fs::file_type::symlink) {
      fs::remove(done.prev_path, ec);
      if (ec) return fs_error(ec);
    }
    // The target stays in place under its name: the previous copy is a second name of the same file
    // (or a copy where links are not possible).
    fs::create_hard_link(target, done.prev_path, ec);
    if (ec) TRY_CTX("backup " + target.string(), copy_into_place(target, done.prev_path));
    done.had_previous = true;
  }
  // One rename replaces the target; from another file system the staged file is copied beside it first.
  fs::rename(staged, target, ec);
  if (ec) {
    TRY(copy_into_place(staged, target));
    fs::remove(staged, ec);
  }
  return done;
}

Result<std::vector<std::string>> staged_file_names(const fs::path& source) {
  if (!is_real_dir(source)) return fail("stage bin vacío: " + source.string());
  std::error_code ec;
  std::vector<std::string> files;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
    if (it->symlink_status(ec).type() == fs::file_type::regular) files.push_back(it->path().filename().string());
  if (ec) return fs_error(ec);
  std::sort(files.begin(), files.end()); // the same order on every run, whatever the listing gives
  return files;
}

Result<std::vector<SwappedFile>> swap_files_recorded(const std::vector<PlannedSwap>& plan, const SwapRecorder& record) {
  std::vector<SwapRecord> records;
  std::vector<SwappedFile> swapped;
  auto undo = [&](Error e) -> Result<std::vector<SwappedFile>> {
    (void)restore_swapped(swapped);
    return std::unexpected(std::move(e));
  };
  for (const auto& step : plan) {
    auto bytes = read_whole_file(step.staged.string());
    if (!bytes) return undo(std::move(bytes.error()).context("leer " + step.staged.string()));
    std::error_code ec;
    records.push_back({step.target.string(), prev_path(step.target).string(),
                       fs::symlink_status(step.target, ec).type() == fs::file_type::regular,
                       sha256_hex(std::span<const std::uint8_t>(*bytes)), step.staged.string()});
    // The record goes to disk before the swap: a run cut off after it knows what to undo.
    if (record)
      if (auto s = record(records); !s) return undo(std::move(s.error()));
    auto one = swap_file_with_prev(step.staged, step.target);
    if (!one) return undo(std::move(one.error()));
    swapped.push_back(std::move(*one));
  }
  if (!plan.empty()) sync_folder(plan.back().target.parent_path());
  return swapped;
}

Result<std::vector<SwappedFile>> swap_dir_files(const fs::path& source, const fs::path& target, const SwapRecorder& record) {
  const auto names = TRY(staged_file_names(source));
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fs_error(ec);
  std::vector<PlannedSwap> plan;
  for (const auto& name : names) plan.push_back({source / name, target / name});
  return swap_files_recorded(plan, record);
}

Status restore_swapped(const std::vector<SwappedFile>& swapped) {
  Status first;
  for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
    std::error_code ec;
    if (it->had_previous) fs::rename(it->prev_path, it->target, ec);
    else fs::remove(it->target, ec);
    if (ec && first) first = fs_error(ec, "restaurar " + it->target.string());
  }
  return first;
}

Status revert_recorded_swaps(const std::vector<SwapRecord>& records) {
  Status first;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const fs::path target = it->target;
    std::error_code ec;
    const bool prev_kept = it->had_previous && fs::symlink_status(it->prev, ec).type() == fs::file_type::regular;
    const auto target_type = fs::symlink_status(target, ec).type();
    // A target lost between the two renames of an older swap gets its previous copy back.
    if (target_type == fs::file_type::not_found && prev_kept) {
      fs::rename(it->prev, target, ec);
      if (ec && first) first = fs_error(ec, "restaurar " + target.string());
      continue;
    }
    if (target_type != fs::file_type::regular) continue;
    const auto bytes = read_whole_file(target.string());
    // A target without the staged content was never swapped: it still holds the old file.
    if (!bytes || sha256_hex(std::span<const std::uint8_t>(*bytes)) != it->sha256) continue;
    // The staged content goes back where it came from, so the same install can run again.
    if (!it->staged.empty() && !fs::exists(fs::symlink_status(it->staged, ec))) {
      fs::create_hard_link(target, it->staged, ec);
      ec.clear();
    }
    // Staged content and no previous copy, where there was one: the file is one the new version did not
    // change, already put back.
    if (it->had_previous && !prev_kept) continue;
    if (!it->had_previous) fs::remove(target, ec);
    else fs::rename(it->prev, target, ec);
    if (ec && first) first = fs_error(ec, "restaurar " + target.string());
  }
  if (!records.empty()) sync_folder(fs::path(records.back().target).parent_path());
  return first;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

} // namespace vornix::update
