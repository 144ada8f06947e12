/*
 * Turns the identity document into pretty-printed JSON and back, and maps storage kinds to their
 * JSON text through one table used in both directions.
 */
#include "vornix/identity/document.hpp"

#include <array>

namespace vornix {
namespace {
// The order must follow the enum, since the enum value is the index. A new kind must also be added
// to the error text in read.
constexpr std::array<std::string_view, 4> kKinds = {"local", "lan", "shared_folder", "external"};
}

std::string_view storage_kind_text(IdentityStorageKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::string serialize_identity_document(const VornixIdentityDocument& doc) { return json::to_text(doc, json::Style::Pretty); }

Result<VornixIdentityDocument> parse_identity_document(std::string_view text) {
  return json::from_text<VornixIdentityDocument>(text);
}

} // namespace vornix

bool vornix::json::Codec<vornix::IdentityStorageKind>::read(const Value& v, vornix::IdentityStorageKind& out, Fail& f) {
  if (!v.is_string()) {
    f = invalid_type(v, expecting());
    return false;
  }
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (v.text == kKinds[i]) {
      out = static_cast<vornix::IdentityStorageKind>(i);
      return true;
    }
  f = custom_fail("unknown variant `" + v.text + "`, expected one of `local`, `lan`, `shared_folder`, `external`", v.end);
  return false;
}
