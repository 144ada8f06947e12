/*
 * Each account export and import call here fails at once with a fixed message, before touching a
 * file or the database. The parameters stay unnamed because nothing reads them. A caller therefore
 * gets an ordinary error result, with no output file and no imported data, and must handle it like
 * any other failed export or import.
 */
#include "vornix/identity/account.hpp"

namespace vornix {

Status export_account(const std::filesystem::path&, Database&, const std::filesystem::path&, const std::optional<std::string>&,
                      const std::optional<std::string>&) {
  return fail("exportación de cuenta aún no disponible");
}
Result<std::vector<std::uint8_t>> build_account_bundle(const std::filesystem::path&, Database&,
                                                       const std::optional<std::string>&) {
  return fail("exportación de cuenta aún no disponible");
}
Result<AccountImportResult> import_account_bundle(const std::filesystem::path&, Database&, const std::filesystem::path&,
                                                  const AccountImportOptions&) {
  return fail("importación de cuenta aún no disponible");
}
Result<AccountImportResult> import_account_bundle_bytes(const std::filesystem::path&, Database&, std::span<const std::uint8_t>,
                                                        AccountImportOptions) {
  return fail("importación de cuenta aún no disponible");
}

} // namespace vornix
