#pragma once

// The public view of the identity that the front-end gets, and the two commands that return it.
// The view never carries the private key, the earlier keys or the export-key wraps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/identity/document.hpp"
#include "vornix/identity/payload.hpp"

namespace vornix {

struct IdentityView : IdentityPublicFields {
  bool has_recovery_key = false;
  std::optional<std::string> recovery_key_hint;
};

// Takes the public fields; the document (and its private key) is released.
[[nodiscard]] IdentityView identity_view(VornixIdentityDocument&& doc);

// Under the library lock: the local profile ("crea un perfil Vornix primero" without one), then the
// identity, created with the profile's name when missing.
[[nodiscard]] Result<IdentityView> ensure_vornix_identity(const std::filesystem::path& data_dir, const SharedDatabase& db);
// The identity's view when it exists; otherwise creates it when a local profile exists, else nothing.
[[nodiscard]] Result<std::optional<IdentityView>> get_vornix_identity(const std::filesystem::path& data_dir,
                                                                      const SharedDatabase& db);

// The library lock; a poisoned one fails with kPoisonedLock alone, as every identity command reports it.
[[nodiscard]] Result<DbGuard> lock_library_for_identity(const SharedDatabase& db);
// Turns that lock the library afresh for each step.
[[nodiscard]] LibraryTurns library_turns(const SharedDatabase& db);
// Turns on a database the caller already holds.
[[nodiscard]] LibraryTurns library_turns(Database& held);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::IdentityView> {
  using V = vornix::IdentityView;
  static constexpr std::string_view name = "IdentityView";
  static constexpr auto fields = std::tuple_cat(identity_fields::kHead, identity_fields::kTail,
                                                std::tuple{json::member("has_recovery_key", &V::has_recovery_key),
                                                           json::member("recovery_key_hint", &V::recovery_key_hint,
                                                                        json::kOmitEmpty)});
};
