#include "vornix/updates/route.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/update/manifest_sig.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/update/version.hpp"
#include "vornix/updates/delta.hpp"
#include "vornix/updates/gates.hpp"
#include "vornix/updates/installer.hpp"
#include "vornix/updates/pending.hpp"
#include "vornix/updates/plan.hpp"

namespace vornix::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSimulatedChunk = 1'048'576;
constexpr std::chrono::milliseconds kSimulatedPause{8};

// A further patch's file is named after the release and its target, the target's dots made "_".
std::string patch_version_label(std::string_view version, std::string_view target) {
  std::string label(target);
  for (char& c : label)
    if (c == '.') c = '_';
  return std::string(version) + "-" + label;
}

Result<std::string> simulated_route(EventSink& app, const fs::path& data_dir, std::string_view version,
                                    const UpdateDownloadPlan& plan) {
  download_cancel_requested().store(false);
  if (version.find('/') != std::string_view::npos || version.find('\0') != std::string_view::npos)
    return fail("descarga update: versión no válida como nombre de archivo");
  const fs::path dir = pending_dir(data_dir);
  std::error_code ec;
  make_private_directories(dir, ec);
  if (ec) return fail(Error::from_code(ec, dir.string()));
  const fs::path file = dir / fmt::format("vornix-{}.{}", version, download_kind_extension(plan.kind));
  const std::uint64_t total = mb_to_bytes(plan.size_mb);

  std::FILE* out = std::fopen(file.c_str(), "wbe");
  if (out == nullptr) return fail(Error::from_errno(errno, file.string()));
  std::vector<char> buffer(kDownloadWriteBuffer);
  std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
  const std::vector<char> zeros(kSimulatedChunk, 0);
  const auto start = std::chrono::steady_clock::now();
  auto last_event = start;
  std::uint64_t last_count = 0;
  std::uint64_t written = 0;
  while (written < total) {
    if (download_cancel_requested().load()) {
      (void)std::fflush(out);
      std::fclose(out);
      fs::remove(file, ec);
      return fail("descarga cancelada");
    }
    const std::uint64_t n = std::min<std::uint64_t>(kSimulatedChunk, total - written);
    if (std::fwrite(zeros.data(), 1, n, out) != n) {
      const int err = errno;
      std::fclose(out);
      return fail(Error::from_errno(err, file.string()));
    }
    written += n;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event >= kProgressInterval || written - last_count >= kProgressByteStep || written == total) {
      emit_download_progress(app, version, written, total, start, plan.kind, "downloading");
      last_event = now;
      last_count = written;
    }
    std::this_thread::sleep_for(kSimulatedPause);
  }
  if (std::fflush(out) != 0) {
    const int err = errno;
    std::fclose(out);
    return fail(Error::from_errno(err, file.string()));
  }
  std::fclose(out);
  TRY(mark_update_ready(data_dir, version, file, plan.kind));
  emit_download_phase(app, version, plan.size_mb, "ready", 100);
  return file.string();
}

// A failure whose top-level message is `text`, with `cause` beneath it.
Error wrapped(const std::string& text, const Error& cause) { return Error(cause).context(text); }

Result<std::string> full_fallback(EventSink& app, const fs::path& data_dir, const update::UpdateManifest& m, const Error& first,
                                  const std::string& text, const UpdateSettings& settings) {
  std::optional<std::string> url;
  if (auto artifact = select_locale_artifact(m)) url = artifact->url;
  else if (m.download_url) url = *m.download_url;
  if (!url) return fail(first);
  auto full = download_update_file(app, data_dir, m, m.version, *url, m.size_mb, DownloadKind::full, settings);
  if (full) return full;
  return fail(wrapped(text, full.error()));
}

Result<std::string> patch_chain(EventSink& app, const fs::path& data_dir, const update::UpdateManifest& m,
                                std::string_view current, const std::string& first_patch, const UpdateSettings& settings) {
  const auto plan = plan_delta_patches(m, current);
  if (plan.empty()) return fail("parche delta sin descriptor");
  std::vector<DownloadedDeltaPatch> downloaded;
  downloaded.push_back({plan.front().artifact, plan.front().target, first_patch, plan.front().synthesised});
  for (std::size_t i = 1; i < plan.size(); ++i) {
    const auto& e = plan[i];
    const auto file = TRY(download_update_file(app, data_dir, m, patch_version_label(m.version, e.target), e.artifact.url,
                                               e.artifact.size_mb, DownloadKind::differential, settings));
    downloaded.push_back({e.artifact, e.target, file, e.synthesised});
  }
  auto stage = apply_delta_patches(data_dir, m, downloaded, settings.program_path);
  if (!stage) {
    std::fprintf(stderr, "Vornix Update: aplicar parche falló (%s); descargando paquete completo\n",
                 stage.error().message().c_str());
    std::error_code ec;
    fs::remove(first_patch, ec);
    return full_fallback(app, data_dir, m, stage.error(), "fallback MSI tras delta: " + stage.error().message(), settings);
  }
  for (const auto& d : downloaded) {
    std::error_code ec;
    fs::remove(d.patch_file, ec);
  }
  TRY(mark_update_ready(data_dir, m.version, *stage, DownloadKind::differential));
  return stage->string();
}

} // namespace

Result<std::string> run_update_download(EventSink& app, const fs::path& data_dir, const update::UpdateManifest& m,
                                        std::string_view current, const std::optional<std::string>& settings_json,
                                        const UpdateSettings& settings, const DownloadHooks& hooks) {
  const std::string& v = m.version;
  TRY(update_download_gate(data_dir, v));
  if (auto staged = find_ready_pending_install(data_dir, v)) return *staged;
  TRY(set_update_phase(data_dir, update::UpdatePhase::Downloading));

  emit_download_phase(app, v, m.size_mb, "preparing", 0);
  const auto backup = start_pre_update_backup(data_dir, current, settings_json, hooks.create_pre_update_backup);
  if (backup) emit_download_phase(app, v, m.size_mb, "backing_up", 2);

  const UpdateDownloadPlan plan = plan_update_download(m, current);
  const auto run = [&]() -> Result<std::string> {
    const bool blank_full_url = !m.download_url || trim_ascii_space(*m.download_url).empty();
    if (plan.kind == DownloadKind::native && m.native_install.value_or(false) && m.updater_json_url &&
        !select_locale_artifact(m) && blank_full_url) {
      auto native = run_native_update(app, data_dir, m, settings, hooks.native);
      if (!native)
        std::fprintf(stderr, "Vornix Update: updater nativo falló (%s); sin paquete completo al que recurrir\n",
                     native.error().message().c_str());
      return native;
    }
    if (plan.kind == DownloadKind::simulated || (plan.kind == DownloadKind::differential && !plan.url))
      return simulated_route(app, data_dir, v, plan);

    std::optional<std::string> url = plan.url;
    if (!url && m.download_url) url = *m.download_url;
    if (!url) return fail("sin URL de descarga");

    auto first = download_update_file(app, data_dir, m, v, *url, plan.size_mb, plan.kind, settings);
    if (!first) {
      if (first.error().message().find("descarga cancelada") != std::string::npos) return first;
      if (plan.kind == DownloadKind::differential)
        return full_fallback(app, data_dir, m, first.error(), "fallback full tras differential: " + first.error().message(),
                             settings);
      return first;
    }
    if (plan.kind != DownloadKind::differential) return first;
    return patch_chain(app, data_dir, m, current, *first, settings);
  };

  auto result = run();
  finish_pre_update_backup(backup);
  if (!result) {
    (void)record_download_failure(data_dir, result.error().message());
    (void)set_update_phase(data_dir, update::UpdatePhase::Idle);
  }
  return result;
}

Result<std::string> download_update(EventSink& app, const fs::path& data_dir, const update::UpdateManifest& m,
                                    const std::optional<std::string>& settings_json, const UpdateSettings& settings,
                                    const DownloadHooks& hooks) {
  // The page hands back what the check returned; only a manifest that verifies here is acted on.
  if (auto sig = update::verify_manifest_signature(m, settings.manifest_key_hex); !sig)
    return fail(sig.error().context(std::string(kUnsignedManifestMessage)));
  auto result = run_update_download(app, data_dir, m, update::CURRENT_VERSION, settings_json, settings, hooks);
  if (hooks.record_update_outcome) hooks.record_update_outcome(update::CURRENT_VERSION, m.version, result.has_value());
  if (!result) return fail(Error(result.error().message()));
  return result;
}

} // namespace vornix::updates
