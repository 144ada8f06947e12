#include "vornix/updates/delta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/update/bsdiff.hpp"
#include "vornix/update/delta_install.hpp"
#include "vornix/update/files.hpp"
#include "vornix/update/stage.hpp"
#include "vornix/update/version.hpp"

namespace vornix::updates {

namespace fs = std::filesystem;

namespace {

bool same_version(std::string_view a, std::string_view b) {
  return update::normalize_release_version_text(a) == update::normalize_release_version_text(b);
}

std::string planned_target(const update::UpdatePatchArtifact& a) {
  if (a.target && !trim_ascii_space(*a.target).empty()) return *a.target;
  return std::string(kMainProgramTarget);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.open()) return fail(Error::from_errno(errno, path.string()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the mode; the program must stay executable.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::from_errno(errno, path.string()));
  return {};
}

} // namespace

std::optional<PlannedDeltaPatch> first_delta_patch(const update::UpdateManifest& m, std::string_view current) {
  if (same_version(m.version, current)) return std::nullopt;
  if (m.patches) {
    for (const auto& entry : *m.patches)
      if (same_version(entry.from_version, current)) return PlannedDeltaPatch{entry, planned_target(entry), false};
  }
  if (m.base_version && same_version(*m.base_version, current) && m.differential_url &&
      !trim_ascii_space(*m.differential_url).empty()) {
    update::UpdatePatchArtifact a;
    a.from_version = *m.base_version;
    a.url = *m.differential_url;
    a.size_mb = m.differential_size_mb.value_or(3.0);
    a.target = std::string(kMainProgramTarget);
    a.format = "bsdiff";
    return PlannedDeltaPatch{a, std::string(kMainProgramTarget), true};
  }
  return std::nullopt;
}

std::vector<PlannedDeltaPatch> plan_delta_patches(const update::UpdateManifest& m, std::string_view current) {
  std::vector<PlannedDeltaPatch> plan;
  if (same_version(m.version, current)) return plan;
  if (m.patches)
    for (const auto& entry : *m.patches)
      if (same_version(entry.from_version, current)) plan.push_back({entry, planned_target(entry), false});
  if (plan.empty())
    if (auto first = first_delta_patch(m, current)) plan.push_back(std::move(*first));
  return plan;
}

Result<fs::path> resolve_patch_base_file(std::string_view target, const fs::path& program) {
  fs::path exe = program;
  if (exe.empty()) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error::from_code(ec).context("resolver ejecutable"));
  }
  const auto missing = [&] { return fail(fmt::format("archivo base para parche no encontrado: {}", target)); };
  if (!is_plain_name(target)) return missing();
  const std::string lower = ascii_lower(target);
  if (lower == kMainProgramTarget || lower == "vornix.exe") return exe;
  if (!exe.has_parent_path()) return missing();
  const fs::path candidate = exe.parent_path() / std::string(target);
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return missing();
  return candidate;
}

Result<fs::path> delta_stage_dir(const fs::path& data_dir, std::string_view version) {
  return update::stage_dir_path(data_dir, update::normalize_release_version_text(version));
}

Result<std::vector<std::uint8_t>> apply_bsdiff_patch(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch) {
  TRY_CTX("parsear parche bsdiff", update::parse_patch_header(patch));
  return with_context(update::apply_patch(base, patch), "aplicar parche bsdiff");
}

Result<fs::path> apply_delta_patches(const fs::path& data_dir, const update::UpdateManifest& m,
                                     const std::vector<DownloadedDeltaPatch>& patches, const fs::path& program) {
  if (patches.empty()) return fail("sin parches delta");
  // Only what the signature covers is applied: a patch needs both its digests.
  for (const auto& p : patches)
    if (p.synthesised || !p.artifact.sha256 || !p.artifact.output_sha256)
      return fail(fmt::format("parche delta sin digest firmado: {}", p.target));

  const fs::path first_base = TRY(resolve_patch_base_file(patches.front().target, program));
  const std::string install_dir = first_base.has_parent_path() ? first_base.parent_path().string() : ".";

  const fs::path stage = TRY(delta_stage_dir(data_dir, m.version));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(stage, ec))) fs::remove_all(stage, ec);
  const fs::path bin = stage / "bin";
  make_private_directories(bin, ec);
  if (ec) return fail(Error::from_code(ec, bin.string()));

  update::DeltaInstallManifest record{.version = m.version,
                                      .install_dir = install_dir,
                                      .files = {},
                                      .swap_mode = "bin_directory"};
  for (const auto& p : patches) {
    const auto patch_bytes = TRY_CTX("leer parche", update::read_whole_file(p.patch_file.string()));
    const std::string want_patch = ascii_lower(trim_ascii_space(*p.artifact.sha256));
    if (want_patch != sha256_hex(std::span<const std::uint8_t>(patch_bytes))) return fail("SHA256 del parche no coincide");

    const fs::path base_path = TRY(resolve_patch_base_file(p.target, program));
    const auto base = TRY_CTX(fmt::format("leer base {}", base_path.string()), update::read_whole_file(base_path.string()));
    const auto next = TRY(apply_bsdiff_patch(base, patch_bytes));

    const std::string want = ascii_lower(trim_ascii_space(*p.artifact.output_sha256));
    const std::string got = sha256_hex(std::span<const std::uint8_t>(next));
    if (want != got) return fail(fmt::format("SHA256 del binario parcheado no coincide (esperado {}, obtenido {})", want, got));

    struct stat st {};
    const mode_t mode = ::stat(base_path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
    TRY(write_new_file(bin / p.target, next, mode));
    record.files.push_back({.name = p.target, .sha256 = got});
  }

  const std::string text = json::to_text(record, json::Style::Pretty);
  TRY(write_new_file(stage / "delta-install.json",
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600));
  return stage;
}

} // namespace vornix::updates
