/*
 * Runs one update check and writes its result as JSON. check_for_updates passes the state gate and
 * the system package test, saves the phase Checking, then walks the candidate feeds in order and
 * stops at the first manifest that is readable, complete and verified against
 * settings.manifest_key_hex. A refused feed leaves a reason, and the joined reasons become the
 * error text when no feed is accepted. Both outcomes of the loop write the saved state again and
 * set the phase back to Idle only if it still reads Checking, so a phase written by other code
 * meanwhile is kept.
 */
#include "vornix/updates/check.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/update/manifest_sig.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/update/version.hpp"
#include "vornix/updates/boot_guard.hpp"
#include "vornix/updates/feed.hpp"
#include "vornix/updates/gates.hpp"
#include "vornix/updates/package_managed.hpp"
#include "vornix/updates/transfer.hpp"

namespace vornix::updates {

namespace fs = std::filesystem;
using update::UpdatePhase;

// r.manifest is inserted as finished JSON and must not be quoted again, while the plain strings
// get their quotation marks from json::quote.
std::string write_update_check_result(const UpdateCheckResult& r) {
  // The manifest goes in its own compact form, byte for byte.
  std::string out = "{\"current_version\":" + json::quote(r.current_version);
  out += ",\"update_available\":";
  out += r.update_available ? "true" : "false";
  out += ",\"manifest\":" + update::write_update_manifest_compact(r.manifest);
  out += ",\"checked_at\":" + json::quote(r.checked_at) + "}";
  return out;
}

Result<UpdateCheckResult> check_for_updates(const fs::path& data_dir, const std::optional<std::string>& channel_arg,
                                            const std::optional<std::string>& feed_base_url, const UpdateSettings& settings) {
  // The gate has to come before the Checking write below, which replaces the very phase that the
  // gate reads.
  TRY(update_check_gate(data_dir));
  const fs::path program = settings.program_path.empty() ? TRY(current_executable()) : settings.program_path;
  if (auto package = owning_package(program, settings.package_lists)) return fail(package_managed_text(*package));
  (void)update::update_update_state(data_dir, [](update::VornixUpdateState& s) { s.phase = UpdatePhase::Checking; });

  // Only "beta", in any letter case, selects the beta feed. No channel, an empty one or an unknown
  // one such as "nightly" means stable.
  const FeedChannel channel = unicode_lower(channel_arg.value_or("stable")) == "beta" ? FeedChannel::beta : FeedChannel::stable;
  const std::string checked_at = rfc3339(std::chrono::system_clock::now());

  // Every address tried and why it gave no usable manifest; a check that found none fails with them.
  std::vector<std::string> reasons;
  std::optional<update::UpdateManifest> accepted;
  for (const auto& base : feed_base_candidates(settings.default_feed_base, feed_base_url)) {
    const std::string url = feed_document_url(base, channel);
    auto body = update_http_get_text(url, kManifestBodyCap, settings);
    if (!body) {
      reasons.push_back(url + ": " + body.error().to_string());
      continue;
    }
    if (trim_white_space(*body).empty()) {
      reasons.push_back(url + ": manifest vacío");
      continue;
    }
    auto m = update::read_update_manifest(*body);
    if (!m) {
      reasons.push_back(url + ": manifest no válido: " + m.error().to_string());
      continue;
    }
    if (!manifest_is_complete(*m)) {
      reasons.push_back(url + ": manifest incompleto");
      continue;
    }
    // A refused signature does not end the check; the next feed still gets its turn.
    if (auto sig = update::verify_manifest_signature(*m, settings.manifest_key_hex); !sig) {
      std::fprintf(stderr, "Vornix Update: manifest remoto rechazado (firma inválida o ausente): %s — %s\n", url.c_str(),
                   sig.error().message().c_str());
      record_breadcrumb("update_manifest_sig", url);
      reasons.push_back(url + ": " + sig.error().to_string());
      continue;
    }
    accepted = std::move(*m);
    break;
  }

  if (!accepted) {
    (void)update::update_update_state(data_dir, [](update::VornixUpdateState& s) {
      if (s.phase == UpdatePhase::Checking) s.phase = UpdatePhase::Idle;
    });
    std::string why;
    for (const auto& r : reasons) why += (why.empty() ? "" : "; ") + r;
    // Each pass of the loop either records a reason or accepts a manifest, so an empty text here
    // means there was no candidate at all.
    if (why.empty()) why = "ninguna fuente de actualizaciones configurada";
    return fail(std::string(kCheckFailedText) + why);
  }

  // Holds a copy taken before the callback edits the state, for the pending version test further
  // down.
  update::VornixUpdateState loaded;
  TRY(update::update_update_state(data_dir, [&](update::VornixUpdateState& s) {
    loaded = s;
    s.last_check_at = checked_at;
    s.channel = channel == FeedChannel::beta ? update::UpdateChannel::Beta : update::UpdateChannel::Stable;
    if (s.phase == UpdatePhase::Checking) s.phase = UpdatePhase::Idle;
  }));

  // A newer version that is already pending is not offered again: with 0.1.86 accepted,
  // pending_version 0.1.86 and an installer path saved, available ends as false.
  bool available = update::is_newer_version(update::CURRENT_VERSION, accepted->version);
  if (loaded.pending_version && *loaded.pending_version == accepted->version &&
      (loaded.pending_installer_path || loaded.phase == UpdatePhase::Ready))
    available = false;
  return UpdateCheckResult{.current_version = std::string(update::CURRENT_VERSION),
                           .update_available = available,
                           .manifest = std::move(*accepted),
                           .checked_at = checked_at};
}

} // namespace vornix::updates
