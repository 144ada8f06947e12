/*
 * Makes pairing offers on one device and redeems them on another. The offering side records a
 * token and describes where its server listens; the accepting side fetches the bundle with that
 * token, checks that the offered key signed it, and only then imports it. The server is opened
 * before it is announced, because the announcement has to carry the port really bound.
 */
#include "vornix/identity/pairing.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "vornix/base/ids.hpp"
#include "vornix/base/time.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/identity/sync.hpp"
#include "vornix/identity/view.hpp"
#include "vornix/lan/address.hpp"
#include "vornix/net/http_client.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {

namespace {

// The range is tested before the casts. 404 gives "Not Found", while 42 or an unlisted code such
// as 299 gives the fixed text.
std::string reason_phrase(long code) {
  namespace http = boost::beast::http;
  if (code < 100 || code > 999 || http::int_to_status(static_cast<unsigned>(code)) == http::status::unknown) {
    return "<unknown status code>";
  }
  const auto r = http::obsolete_reason(static_cast<http::status>(code));
  return std::string(r.data(), r.size());
}

} // namespace

Result<IdentityPairingOffer> create_identity_pairing_offer(IdentitySyncState& state, const std::filesystem::path& data_dir,
                                                           const LanEndpoint& where) {
  auto doc = TRY(load_identity(data_dir));
  if (!doc) return fail("identidad no encontrada");
  IdentityPairingOffer offer;
  offer.identity_id = doc->id;
  offer.name = doc->name;
  offer.public_key = doc->public_key;
  offer.host = where.address;
  offer.port = where.port;
  offer.token = uuid_v4();
  (void)record_pairing_token(state, offer.token);
  // Wall-clock seconds, for the other device to read; this side expires the token by its steady
  // clock. The sum relies on kPairingTokenLifetime counting in seconds.
  offer.exp = unix_seconds(std::chrono::system_clock::now()) + kPairingTokenLifetime.count();
  return offer;
}

Result<std::vector<std::uint8_t>> fetch_pairing_bundle(const IdentityPairingOffer& offer, const PairingFetchOptions& options) {
  if (!lan::Ipv4Address::parse(offer.host)) return fail("la oferta no trae una dirección IPv4");
  if (offer.port == 0) return fail("la oferta no trae un puerto válido");
  // A control character such as CR or LF would break the header line that carries the token.
  for (const char c : offer.token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("la oferta trae un token no válido");
  }
  net::HttpRequest request;
  request.url = fmt::format("http://{}:{}/identity/bundle", offer.host, offer.port);
  request.headers.emplace_back("X-Vornix-Token", offer.token);
  request.timeout = options.timeout;
  // Ten seconds at most, and no more than the whole allowance: a timeout of 30 s gives 10 s, one
  // of 4 s gives 4 s.
  request.connect_timeout = std::min(options.timeout, std::chrono::milliseconds(10'000));
  request.max_body = options.max_body;
  // With redirects and proxy off, the request and its token go to the offered address itself.
  request.follow_redirects = false;
  request.use_proxy = false;
  auto response = TRY(net::http_request(request));
  if (!response.ok()) return fail(fmt::format("HTTP {} {}", response.status, reason_phrase(response.status)));
  return std::vector<std::uint8_t>(response.body.begin(), response.body.end());
}

// The footer must name the offered key and its signature must hold over the content. A valid
// signature by another key gets the same message as none at all.
Status check_offered_signature(std::span<const std::uint8_t> bytes, std::string_view public_key) {
  constexpr std::string_view kNotOffered = "el bundle no está firmado por la identidad ofrecida";
  auto split = TRY(split_signature_footer(bytes));
  if (!split.signature || !split.public_key || *split.public_key != public_key) return fail(std::string(kNotOffered));
  const bool good = TRY(verify_identity_signature(split.content, *split.public_key, *split.signature));
  if (!good) return fail(std::string(kNotOffered));
  return {};
}

} // namespace vornix

namespace vornix {

Result<AccountImportResult> accept_identity_pairing(const std::filesystem::path& data_dir, const SharedDatabase& db,
                                                    const IdentityPairingOffer& offer, const PairingFetchOptions& options) {
  auto bytes = TRY(fetch_pairing_bundle(offer, options));
  // Has to pass before the import, which changes local data; the import then gets the same key as
  // its expected signer.
  TRY(check_offered_signature(bytes, offer.public_key));
  AccountImportOptions import{.require_signature = true, .expected_signer = offer.public_key};
  if (!offer.name.empty()) import.peer_label = offer.name;
  return import_account_bundle_bytes(data_dir, library_turns(db), bytes, std::move(import));
}

Result<LanEndpoint> ensure_identity_announcement(const std::shared_ptr<AppState>& state) {
  auto doc = TRY(load_identity(state->data_dir));
  if (!doc) return fail("identidad no encontrada");
  auto sync = identity_sync_state(*state);
  // An open listener is reused, so the endpoint that comes back may differ from the one asked for.
  auto where = TRY(sync->ensure_listening(identity_server_endpoint(), make_app_identity_backend(state)));
  TRY(announce_identity_service(*sync, *doc, where));
  return where;
}

} // namespace vornix
