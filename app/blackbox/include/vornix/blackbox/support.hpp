#pragma once

// What a user hands to support: the sealed support bundle, the crash log's tail, and a typed report.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

class TelemetryStore;

// 17 ASCII bytes naming the bundle and its format: the Argon2id salt of its key.
inline constexpr std::string_view kSupportBundleLabel = "vornix-support-v1";
inline constexpr std::string_view kShortReport = "Describe el problema con al menos 5 caracteres.";
inline constexpr std::string_view kReportNotSent = "No se pudo enviar ahora. Comprueba tu conexión e inténtalo de nuevo.";

// The bundle's JSON before sealing (keys in alphabetical order).
[[nodiscard]] std::string support_bundle_json(const std::filesystem::path& data_dir, std::uint32_t minutes);
// Sealed as a frame: standard Base64 of nonce, ciphertext and tag under the key from the install id.
[[nodiscard]] Result<std::string> export_blackbox_log(const std::filesystem::path& data_dir,
                                                      std::optional<std::uint32_t> minutes);
[[nodiscard]] Result<std::string> open_support_bundle(std::string_view frame, std::string_view install_id);

// maxLines limited to 10..500, 80 when absent.
[[nodiscard]] std::vector<std::string> crash_log_tail_for(std::optional<std::uint32_t> max_lines);

[[nodiscard]] Status submit_support_report(std::string_view category, std::string_view message, TelemetryStore& store);

} // namespace vornix
