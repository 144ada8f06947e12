#pragma once

// Pairing offers and their acceptance. An offer says where this device's LAN identity server listens,
// which identity it serves and which token opens it; the other device fetches the signed bundle with
// it, checks that the offered key signed it, and imports it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/identity/account.hpp"
#include "vornix/identity/lan_server.hpp"

namespace vornix {

inline constexpr std::string_view kPairingOfferType = "vornix_pair";

struct IdentityPairingOffer {
  std::uint32_t v = 1;
  std::string type{kPairingOfferType};
  std::string identity_id;
  std::string name;
  std::string host;
  std::uint16_t port = kIdentitySyncPort;
  std::string token;
  std::int64_t exp = 0;
  std::string public_key;
};

// Loads the identity ("identidad no encontrada" without one), records a fresh token for 300 s and
// returns the offer for `where` (the listening endpoint). A poisoned token lock still gives an offer,
// which the server will refuse.
[[nodiscard]] Result<IdentityPairingOffer> create_identity_pairing_offer(IdentitySyncState& state,
                                                                         const std::filesystem::path& data_dir,
                                                                         const LanEndpoint& where);

struct PairingFetchOptions {
  std::chrono::milliseconds timeout{25'000};
  std::size_t max_body = 64u << 20;
};

// Downloads GET http://host:port/identity/bundle with the token in X-Vornix-Token only: the host must
// be an IPv4 literal and the port 1–65535; no proxy, no redirect, the body capped. A status outside
// 2xx is "HTTP <code> <reason>".
[[nodiscard]] Result<std::vector<std::uint8_t>> fetch_pairing_bundle(const IdentityPairingOffer& offer,
                                                                     const PairingFetchOptions& options = {});

// Fails unless the bytes carry a footer whose key is exactly `public_key` and whose signature verifies
// over the content before it ("el bundle no está firmado por la identidad ofrecida").
[[nodiscard]] Status check_offered_signature(std::span<const std::uint8_t> bytes, std::string_view public_key);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::IdentityPairingOffer> {
  using O = vornix::IdentityPairingOffer;
  static constexpr std::string_view name = "IdentityPairingOffer";
  static constexpr auto fields = std::tuple{
      json::required("v", &O::v),         json::required("type", &O::type), json::required("identity_id", &O::identity_id),
      json::required("name", &O::name),   json::required("host", &O::host), json::required("port", &O::port),
      json::required("token", &O::token), json::required("exp", &O::exp),   json::required("public_key", &O::public_key)};
};

namespace vornix {

// The whole acceptance: download (no lock held), the offered-signature check, then the import under the
// library lock with the offer's name as the peer label.
[[nodiscard]] Result<AccountImportResult> accept_identity_pairing(const std::filesystem::path& data_dir, const SharedDatabase& db,
                                                                  const IdentityPairingOffer& offer,
                                                                  const PairingFetchOptions& options = {});

// What the server start, an offer and the switch to LAN mode share: the identity must exist ("identidad
// no encontrada"), the server listens (a bind failure is the error) and is taken out of its stopped
// state, and the identity is announced. Returns where it listens.
[[nodiscard]] Result<LanEndpoint> ensure_identity_announcement(const std::shared_ptr<AppState>& state);

} // namespace vornix
