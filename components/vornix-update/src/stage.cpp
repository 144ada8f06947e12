#include "vornix/update/stage.hpp"

#include <algorithm>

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
  fs::create_directories(dir, ec);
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
    fs::rename(target, done.prev_path, ec);
    if (ec) return fs_error(ec, "backup " + target.string());
    done.had_previous = true;
  }
  fs::rename(staged, target, ec);
  if (ec) {
    fs::copy_file(staged, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      // The old content goes back under its name; the staged file stays for another attempt.
      std::error_code undo;
      if (done.had_previous) fs::rename(done.prev_path, target, undo);
      return fs_error(ec, "copiar " + target.string());
    }
    fs::remove(staged, ec);
  }
  return done;
}

Result<std::vector<SwappedFile>> swap_dir_files(const fs::path& source, const fs::path& target) {
  if (!is_real_dir(source)) return fail("stage bin vacío: " + source.string());
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fs_error(ec);
  std::vector<fs::path> files;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
    if (it->symlink_status(ec).type() == fs::file_type::regular) files.push_back(it->path().filename());
  if (ec) return fs_error(ec);
  std::sort(files.begin(), files.end()); // the same order on every run, whatever the listing gives
  std::vector<SwappedFile> swapped;
  for (const auto& name : files) {
    auto one = swap_file_with_prev(source / name, target / name);
    if (!one) {
      (void)restore_swapped(swapped);
      return std::unexpected(std::move(one.error()));
    }
    swapped.push_back(std::move(*one));
  }
  return swapped;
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

} // namespace vornix::update
