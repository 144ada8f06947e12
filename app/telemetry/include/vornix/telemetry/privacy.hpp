#pragma once

// What a counted error may say about the machine: texts are masked before they are kept or sent,
// turned into short slugs of a fixed alphabet (an area's category and a message's key), and the
// machine is named only by a keyed digest. All pure except the device identifier and the process-wide
// masking context.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vornix {

// ---- masking -------------------------------------------------------------------------------------

// The personal words and places a free text is masked against.
struct PrivacyContext {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> music_dir;
  std::vector<std::string> names; // login, host, profile names (matched without regard to ASCII case)
};

inline constexpr std::string_view kRedacted = "<redacted>";

// An absolute path becomes "~", "<data>", "<music>" or "<path>" with the rest of it dropped; URL
// user-info and queries, e-mail addresses, the context's names and token-like words (20 or more
// characters holding a digit) become "<redacted>".
[[nodiscard]] std::string mask_private_text(std::string_view text, const PrivacyContext& context);
// The same against the process-wide context.
[[nodiscard]] std::string mask_private_text(std::string_view text);
// The process-wide context: the login and the host from the system, the home from HOME.
[[nodiscard]] PrivacyContext privacy_context();
void set_privacy_folders(std::optional<std::filesystem::path> data_dir, std::optional<std::filesystem::path> music_dir);
void add_privacy_name(std::string name);

// ---- slugs and categories ------------------------------------------------------------------------

// Keeps ASCII letters, digits, "-" and "_" (lower-cased), at most `max_chars` of them.
[[nodiscard]] std::string slugify(std::string_view text, std::size_t max_chars);

struct ErrorTag {
  std::string area;
  std::string kind;
  std::string detail;
  friend bool operator==(const ErrorTag&, const ErrorTag&) = default;
};
// Only ASCII letters, digits, "-" and "_", at least one: a code, not a sentence.
[[nodiscard]] bool is_slug_word(std::string_view text);
// "area/kind | detail": a structured tag only when area and kind are each one word of slug
// characters (and nothing else stands in the part before the "|").
[[nodiscard]] std::optional<ErrorTag> parse_error_tag(std::string_view text);
// The key and the category of an error whose text is free text (words with white space between them): counted under
// this, its words never kept.
inline constexpr std::string_view kFreeTextErrorKey = "other";
// A tag's detail joins its key only as a code: one word, or the tag itself when it has no detail.
[[nodiscard]] std::string classify_error_code(std::string_view message);
[[nodiscard]] std::string classify_error_area(std::string_view area);

// Noise that would swamp the counts.
[[nodiscard]] bool is_ignored_error_text(std::string_view text);
[[nodiscard]] bool is_ignored_error_code(std::string_view text);

// Usage counter names keep to [A-Za-z0-9._:-].
[[nodiscard]] bool is_usage_name(std::string_view name);

// ---- identifiers ---------------------------------------------------------------------------------

inline constexpr std::string_view kDeviceSecretFileName = "telemetry-device-secret";
inline constexpr std::string_view kTelemetryOsName = "linux";

// First 16 hex digits of HMAC-SHA256(secret, host "|" login "|" "linux").
[[nodiscard]] std::string device_id_from(std::string_view secret, std::string_view host, std::string_view login);
// The 32-byte secret in `folder` (made once, private); an unreadable folder gives a secret for this run.
[[nodiscard]] std::string load_or_create_device_secret(const std::filesystem::path& folder);
// Computed once per process from the secret in `folder` (the first caller's folder wins).
[[nodiscard]] std::string telemetry_device_id(const std::filesystem::path& folder);
[[nodiscard]] std::string telemetry_host_name();
[[nodiscard]] std::string telemetry_login_name();

} // namespace vornix
