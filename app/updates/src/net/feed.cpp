/*
 * Turns the configured feed addresses into an ordered list without duplicates, builds the document
 * address for a channel, and holds a manifest for each channel inside the program. An address goes
 * through normalize_feed_base before push_feed_candidate compares or stores it, so different
 * spellings of one feed collapse into one entry. The list order is the order in which the update
 * check tries the feeds. Built-in manifests are read by the same parser and held to the same
 * completeness test as downloaded ones.
 */
#include "vornix/updates/feed.hpp"

#include <cmath>

#include "vornix/base/text.hpp"
#include "vornix/update/version.hpp"

namespace vornix::updates {

namespace {

// Quick tunnels of one service and the name of another: a feed behind them is never trusted.
constexpr std::string_view kTunnelMarkers[] = {"trycloudflare.com", "ngrok"};

// Removes the whole run of slashes, so "host/releases//" becomes "host/releases" and "///" becomes
// empty. The result is a view into the caller's text and lives no longer than that text.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Replaces matches from left to right without overlap. `from` must not be empty, because an empty
// pattern is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, not inside it. That lets `to` contain `from`
  // without being replaced again, which would otherwise never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The two documents differ only in `channel` and `manifest_sig`.
#define VORNIX_BUILTIN_MANIFEST(CHANNEL, SIG)                                                                                    \
  "{\n"                                                                                                                          \
  "  \"version\": \"0.1.85\",\n"                                                                                                 \
  "  \"channel\": \"" CHANNEL "\",\n"                                                                                            \
  "  \"critical\": true,\n"                                                                                                      \
  "  \"size_mb\": 94.4,\n"                                                                                                       \
  "  \"release_date\": \"2026-09-26\",\n"                                                                                        \
  "  \"notes\": [\n"                                                                                                             \
  "    \"Vornix 0.1.85 — Fix crítico: archivos «no encontrados» tras cambiar calidad / re-descarga\"\n"                     \
  "  ],\n"                                                                                                                       \
  "  \"changelog\": {\n"                                                                                                         \
  "    \"features\": [],\n"                                                                                                      \
  "    \"improvements\": [\n"                                                                                                    \
  "      \"Repair de biblioteca ahora recupera rutas (sync file_missing + remap canónico/vecinos)\",\n"                         \
  "      \"Reproducir revalida el archivo en disco antes de bloquear con «no encontrado»\"\n"                                  \
  "    ],\n"                                                                                                                     \
  "    \"fixes\": [\n"                                                                                                           \
  "      \"Re-descarga / cambio de calidad ya no deja pistas huérfanas (replace a path canónico, sin Title (N))\",\n"          \
  "      \"Organize actualiza la BD antes del rename — evita race con Sentinel → file_missing\",\n"                          \
  "      \"Sentinel no marca missing durante ingest activo ni en temporales .vornix-new\",\n"                                    \
  "      \"update_track_file_path limpia file_missing; repair SQLite ya no ignora archivos ausentes\"\n"                         \
  "    ]\n"                                                                                                                      \
  "  },\n"                                                                                                                       \
  "  \"download_url\": \"https://updates.vornix.app/releases/linux-x86_64/vornix-0.1.85.zip\",\n"                                \
  "  \"simulate_download\": null,\n"                                                                                             \
  "  \"differential_url\": null,\n"                                                                                              \
  "  \"differential_size_mb\": null,\n"                                                                                          \
  "  \"base_version\": null,\n"                                                                                                  \
  "  \"native_install\": false,\n"                                                                                               \
  "  \"updater_json_url\": \"https://updates.vornix.app/releases/update/latest.json\",\n"                                        \
  "  \"updater_pubkey\": "                                                                                                       \
  "\"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTNENUM3MkU3ODAyMTZGMApSV1R3RmdKNExzZlY0ODBDelQ5cmh6a2dGZDRY"           \
  "UlllWXlBM043ak1MOFpjYUlkU1FkclA4Zm9BdQo=\",\n"                                                                                \
  "  \"sha256\": \"a581fda4c938d9cd6c454d8850ee9a0104324e24119f57d0cc82dda65347138b\",\n"                                        \
  "  \"download_urls\": {\n"                                                                                                     \
  "    \"en-US\": \"https://updates.vornix.app/releases/linux-x86_64/vornix-0.1.85-en-US.zip\",\n"                               \
  "    \"es-ES\": \"https://updates.vornix.app/releases/linux-x86_64/vornix-0.1.85-es-ES.zip\"\n"                                \
  "  },\n"                                                                                                                       \
  "  \"sha256_by_locale\": {\n"                                                                                                  \
  "    \"en-US\": \"a581fda4c938d9cd6c454d8850ee9a0104324e24119f57d0cc82dda65347138b\",\n"                                       \
  "    \"es-ES\": \"d2d9c53c88a83e168096feb250993b1353b41a6a9a4367f19c7597910ae274fe\"\n"                                        \
  "  },\n"                                                                                                                       \
  "  \"patches\": [\n"                                                                                                           \
  "    {\n"                                                                                                                      \
  "      \"from_version\": \"0.1.84\",\n"                                                                                        \
  "      \"url\": \"https://updates.vornix.app/releases/linux-x86_64/patches/0.1.84-to-0.1.85.bspatch\",\n"                      \
  "      \"size_mb\": 11.24,\n"                                                                                                  \
  "      \"sha256\": \"f64551fcd6f07823cb87971cfb91446425da18286b3ab1ef935e0cbd7a69f68a\",\n"                                    \
  "      \"output_sha256\": \"70ba98e427d61c4671af534973f4e156755e5e949cacea41c64a2cd498253c8a\",\n"                             \
  "      \"target\": \"vornix\",\n"                                                                                              \
  "      \"format\": \"bsdiff\"\n"                                                                                               \
  "    },\n"                                                                                                                     \
  "    {\n"                                                                                                                      \
  "      \"from_version\": \"0.1.84\",\n"                                                                                        \
  "      \"url\": \"https://updates.vornix.app/releases/linux-x86_64/patches/0.1.84-to-0.1.85-vornix-updater.bspatch\",\n"       \
  "      \"size_mb\": 2.37,\n"                                                                                                   \
  "      \"sha256\": \"3946ca64ff78d93ca61090a437cbb6b3d2ca0d488f5f9ccf3059608368b27693\",\n"                                    \
  "      \"output_sha256\": \"c770f170934a05138b833fc74fd6e8621ab8cdd56a4a7b8df7040a4572a738f3\",\n"                             \
  "      \"target\": \"vornix-updater\",\n"                                                                                      \
  "      \"format\": \"bsdiff\"\n"                                                                                               \
  "    }\n"                                                                                                                      \
  "  ],\n"                                                                                                                       \
  "  \"signature\": null,\n"                                                                                                     \
  "  \"manifest_sig\": \"" SIG "\"\n"                                                                                            \
  "}"

// Adjacent literals join at compile time, so the whole document is one constant with static
// storage. The channel and the signature form a pair: swapping one without the other puts a
// signature beside a document it was not given for.
constexpr std::string_view kBuiltinStable =
    VORNIX_BUILTIN_MANIFEST("stable", "WmO0URjB6okLta7Fdl1f0xQJL5wMUuO8FSBRQsHyvhUGZU0amyFRRIR5WL/yjID41xN8Q1oe9vWl/wuLRQl+PQ==");
// Shares its body with the stable text, so an edit inside the macro changes both documents at
// once. The macro is undefined right after this, which leaves these two as its only expansions.
constexpr std::string_view kBuiltinBeta =
    VORNIX_BUILTIN_MANIFEST("beta", "Ki+LJCk8BAWVKgLxjcZ5EMe9XljUq0A1T8TQtwN7Gx1DUFGVZhwrIHGZ/3jkByieNG37EIhsC4q1pvU10X/TDQ==");

#undef VORNIX_BUILTIN_MANIFEST

} // namespace

// Reduces an address to the folder that holds the channel documents. Spaces go first, then
// trailing slashes, then one document name, and last the "/update" folder is added where the
// address stops at "/releases". For example " host/releases/stable.json/ " becomes
// "host/releases/stable.json", then "host/releases", then "host/releases/update". A blank address
// gives an empty string, which push_feed_candidate drops.
std::string normalize_feed_base(std::string_view url) {
  std::string_view text = trim_trailing_slashes(trim_ascii_space(url));
  // The leading slash is part of each ending, so only a whole last path segment counts:
  // "host/my-beta.json" keeps its name.
  for (std::string_view ending : {"/stable.json", "/beta.json", "/latest.json"}) {
    if (text.ends_with(ending)) {
      text.remove_suffix(ending.size());
      // One document name at most is removed. Without the break "host/beta.json/stable.json" would
      // shrink to "host", since "/beta.json" is tried after "/stable.json".
      break;
    }
  }
  std::string out(text);
  // This must follow the removal of the document name, because "host/releases/latest.json" ends in
  // "/releases" only after that step.
  if (out.ends_with("/releases")) out += "/update";
  return out;
}

// Adds a feed at the end of the list, or silently leaves the list as it was when the address is
// blank, contains a tunnel marker or is already known. Callers get no sign of which happened.
void push_feed_candidate(std::vector<std::string>& list, std::string_view url) {
  std::string base = normalize_feed_base(url);
  if (base.empty()) return;
  // The marker is looked for anywhere in the normalized address, so one that appears in the path
  // also drops the feed.
  for (std::string_view marker : kTunnelMarkers)
    if (base.find(marker) != std::string::npos) return;
  // Both sides are normalized, so "host/releases/" is recognised as a repeat of
  // "host/releases/update". The first one stays where it is, which keeps the order of attempts.
  for (const auto& known : list)
    if (known == base) return;
  list.push_back(std::move(base));
}

// Puts the default feed ahead of the caller's feed. As the check stops at the first manifest it
// accepts, the caller's address is an addition to the default and is asked only when the default
// gave nothing usable. The list can be empty, for instance when the default is blank and the
// caller gives no address.
std::vector<std::string> feed_base_candidates(std::string_view default_base, const std::optional<std::string>& caller_base) {
  std::vector<std::string> list;
  // A blank default needs no test here, since push_feed_candidate drops it.
  push_feed_candidate(list, default_base);
  if (caller_base) {
    const std::string_view trimmed = trim_ascii_space(*caller_base);
    if (!trimmed.empty()) {
      push_feed_candidate(list, trimmed);
      if (trim_trailing_slashes(trimmed).ends_with("/releases/update"))
        push_feed_candidate(list, replace_all(std::string(trimmed), "/releases/update", "/releases"));
    }
  }
  return list;
}

// These names are also the file names that feed_document_url asks for, so changing one changes the
// address requested from the server.
std::string_view feed_channel_name(FeedChannel channel) { return channel == FeedChannel::beta ? "beta" : "stable"; }

// Trims the base again, so one that was not normalized works too: "host/releases/update/" with
// beta gives "host/releases/update/beta.json", with a single slash before the name.
std::string feed_document_url(std::string_view base, FeedChannel channel) {
  std::string url(trim_trailing_slashes(base));
  url += '/';
  url += feed_channel_name(channel);
  url += ".json";
  return url;
}

// Sets the least a manifest needs to be used: a version that parses as a release version and a
// size above zero, so a size of 0 or -1 fails. The signature is a separate matter, which
// check_for_updates tests afterwards.
bool manifest_is_complete(const update::UpdateManifest& m) {
  // A NaN size compares false and fails too.
  return !m.version.empty() && update::parse_release_version(m.version).has_value() && m.size_mb > 0;
}

// The view points at a constant of the program, so it stays valid for the whole run and callers
// need not copy it.
std::string_view builtin_manifest_text(FeedChannel channel) {
  return channel == FeedChannel::beta ? kBuiltinBeta : kBuiltinStable;
}

// Reads the built-in text anew on each call and returns a manifest that the caller owns. It can
// fail like a downloaded one: a slip made while editing the literal shows up here at run time, not
// when compiling.
Result<update::UpdateManifest> builtin_manifest(FeedChannel channel) {
  auto m = update::read_update_manifest(builtin_manifest_text(channel));
  // The parser's own error is kept under the added context, so the message still tells what was
  // wrong with the text.
  if (!m) return fail(m.error().context("manifest integrado inválido"));
  if (!manifest_is_complete(*m)) return fail("manifest integrado incompleto");
  return m;
}

} // namespace vornix::updates
