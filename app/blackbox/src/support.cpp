#include "vornix/blackbox/support.hpp"

#include <algorithm>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/blackbox/blackbox.hpp"
#include "vornix/telemetry/crash.hpp"
#include "vornix/telemetry/privacy.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/update/version.hpp"
#include "vornix/vault/crypto.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

std::string read_or_empty(const fs::path& p) { return read_to_string_with_retry(p).value_or(""); }

Result<VaultKey> bundle_key(std::string_view install_id) {
  return derive_kdf_key(install_id, base64_encode(kSupportBundleLabel));
}

} // namespace

std::string support_bundle_json(const fs::path& data_dir, std::uint32_t minutes) {
  const auto tail = crash_log_tail(400);
  std::vector<PlaybackAutopsyEntry> autopsies;
  if (auto text = read_to_string_with_retry(data_dir / std::string(kBlackboxLogFileName)))
    autopsies = read_playback_autopsies(*text, 40);
  json::Writer w;
  w.begin_object();
  w.key("crash_log_tail");
  w.begin_array();
  for (const auto& l : tail) w.string(mask_private_text(l));
  w.end_array();
  w.key("exported_at");
  w.string(rfc3339(std::chrono::system_clock::now()));
  w.key("install_id");
  w.string(load_or_create_install_id(data_dir));
  w.key("playback_autopsy");
  w.begin_array();
  for (const auto& e : autopsies) w.value(*json::parse(autopsy_sorted_json(e)));
  w.end_array();
  w.key("sentinel_health");
  w.string(read_or_empty(data_dir / "sentinel-health.json"));
  w.key("version");
  w.string(update::CURRENT_VERSION);
  w.key("window_minutes");
  w.uinteger(minutes);
  w.key("ytdlp_health");
  w.string(read_or_empty(data_dir / "ytdlp-health.json"));
  w.end_object();
  return w.take();
}

Result<std::string> export_blackbox_log(const fs::path& data_dir, std::optional<std::uint32_t> minutes) {
  const std::string text = support_bundle_json(data_dir, minutes.value_or(5));
  auto key = TRY(bundle_key(load_or_create_install_id(data_dir)));
  auto sealed = TRY(encrypt_bytes(std::move(key), text_bytes(text)));
  // The frame carries nonce, ciphertext and tag; the seal's magic stays out of it.
  return base64_encode(std::span(sealed).subspan(kSealMagic.size()));
}

Result<std::string> open_support_bundle(std::string_view frame, std::string_view install_id) {
  auto raw = base64_decode(frame);
  if (!raw) return fail("marco inválido");
  std::vector<std::uint8_t> sealed(kSealMagic.begin(), kSealMagic.end());
  sealed.insert(sealed.end(), raw->begin(), raw->end());
  if (!looks_sealed(sealed)) return fail("marco inválido");
  auto key = TRY(bundle_key(install_id));
  auto plain = TRY(decrypt_bytes(std::move(key), sealed));
  return std::string(plain.begin(), plain.end());
}

std::vector<std::string> crash_log_tail_for(std::optional<std::uint32_t> max_lines) {
  return crash_log_tail(max_lines ? std::clamp<std::uint32_t>(*max_lines, 10, 500) : 80);
}

Status submit_support_report(std::string_view category, std::string_view message, TelemetryStore& store) {
  const auto cat = trim_white_space(category);
  if (cat.size() > 64) return fail("IPC: category demasiado largo");
  if (cat.find('\0') != std::string_view::npos) return fail("IPC: category inválido");
  const auto msg = trim_white_space(message);
  if (msg.size() > 4000) return fail("IPC: message demasiado largo");
  if (msg.find('\0') != std::string_view::npos) return fail("IPC: message inválido");
  if (msg.size() < 5) return fail(std::string(kShortReport));
  if (!store.submit_support_event(cat, msg)) return fail(std::string(kReportNotSent));
  return {};
}

} // namespace vornix
