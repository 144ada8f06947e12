// The LAN identity server's request handling and the pairing offer reader on any bytes. The input is
// "METHOD TARGET\nTOKEN\nBODY" (missing parts empty). No crash; answers stay in the server's set of
// statuses; a token opens the bundle route once at most; an offer that reads writes back as one that
// reads the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "fuzz_driver.hpp"
#include "vornix/identity/lan_server.hpp"
#include "vornix/identity/pairing.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string_view take_line(std::string_view& text) {
  const auto nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto offer = json::from_text<IdentityPairingOffer>(text)) {
    auto again = json::from_text<IdentityPairingOffer>(json::to_text(*offer));
    if (!again || json::to_text(*again) != json::to_text(*offer)) broken("offer does not read back");
  }

  std::string_view rest = text;
  const std::string_view first = take_line(rest);
  const std::string_view token = take_line(rest);
  const auto space = first.find(' ');
  IdentityHttpRequest request{.method = std::string(first.substr(0, space)),
                              .target = space == std::string_view::npos ? "" : std::string(first.substr(space + 1)),
                              .token = token.empty() ? std::nullopt : std::optional<std::string>(token),
                              .body = std::string(rest)};
  IdentitySyncState state;
  (void)record_pairing_token(state, "0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4");
  int built = 0;
  IdentityServerBackend backend{.build_bundle = [&](const std::optional<std::string>&) -> Result<std::vector<std::uint8_t>> {
                                  ++built;
                                  return std::vector<std::uint8_t>{1, 2, 3};
                                },
                                .stamp_export = [] {},
                                .import_push = [](std::span<const std::uint8_t>) -> Result<AccountImportResult> {
                                  return fail("bundle sin firma válida");
                                }};
  static const std::set<unsigned> kStatuses{200, 401, 404, 500, 503};
  for (int i = 0; i < 2; ++i) {
    const auto answer = handle_identity_request(state, request, backend);
    if (!kStatuses.contains(answer.status)) broken("status outside the server's set");
  }
  if (built > 1) broken("a token opened the bundle twice");
  return 0;
}
