/*
 * Runs the command line that creates a signing key, shows its public half, and signs or verifies a
 * manifest file. manifest_tool_main picks the command and turns its Status into exit code 0 or 1.
 * Signing and pubkey take the seed from the environment through load_signing_key, while verify
 * uses the public key that the caller of manifest_tool_main passes in. Each function that holds a
 * seed puts a SeedGuard right behind it.
 */
#include <sodium.h>

#include <ostream>

#include "vornix/base/command_line.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/update/manifest_sig.hpp"
#include "vornix/update/tools.hpp"
#include "vornix/update/version.hpp"

namespace vornix::update {
namespace {

constexpr std::string_view kManifestToolUsage = "vornix-manifest-tool keygen PATH | sign PATH | verify PATH | pubkey\n";

// Wipes a seed when it goes out of scope.
struct SeedGuard {
  // A reference, so the guard must be declared after the seed it wipes: locals are destroyed in
  // reverse order, and the seed is still there when the destructor runs.
  Seed& seed;
  ~SeedGuard() { sodium_memzero(seed.data(), seed.size()); }
};

Result<UpdateManifest> read_manifest_file(const std::string& path) {
  const std::string text = TRY_CTX("leer manifest", read_to_string_with_retry(path, FileEnv{.attempts = 1}));
  return with_context(read_update_manifest(text), "parse JSON");
}

// The seed goes to a new file only the user can read, never to the console: a key printed once
// lives on in terminal scrollback and CI logs.
Status keygen(std::span<const std::string> args, std::ostream& out) {
  if (args.size() < 3) return fail("uso: keygen PATH");
  Seed seed = TRY(generate_seed());
  const SeedGuard guard{seed};
  // Derived before anything is written, so a failure here leaves no key file behind.
  const PublicKey pub = TRY(derive_public_key(seed));
  std::string line = "VORNIX_MANIFEST_SECRET_KEY_HEX=" + hex_lower(seed) + "\n";
  // Only a view into line, which must stay unchanged until the file has been written.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  auto written = real_file_ops().create_new_file(args[2], bytes, kPrivateFileMode);
  // Comes between the write and the check of its result, so the text with the secret is wiped
  // whether or not the write worked.
  sodium_memzero(line.data(), line.size());
  TRY_CTX("escribir clave secreta " + args[2], written);
  out << "VORNIX_MANIFEST_PUBKEY_HEX=" << hex_lower(pub) << "\n";
  out << "Clave secreta guardada en " << args[2] << "\n";
  return {};
}

Status pubkey(std::ostream& out) {
  Seed seed = TRY(load_signing_key());
  const SeedGuard guard{seed};
  out << hex_lower(TRY(derive_public_key(seed))) << "\n";
  return {};
}

// Replaces the file in place, in the pretty form whatever its layout was before. The key is loaded
// first, so without one the manifest is not even read. The confirmation goes to err, which leaves
// out empty.
Status sign(std::span<const std::string> args, std::ostream& err) {
  if (args.size() < 3) return fail("uso: sign PATH.json");
  Seed seed = TRY(load_signing_key());
  const SeedGuard guard{seed};
  UpdateManifest m = TRY(read_manifest_file(args[2]));
  TRY(sign_manifest(m, seed));
  TRY_CTX("escribir manifest", write_json_atomic(args[2], write_update_manifest_pretty(m), FileEnv{.attempts = 1}));
  err << "Firmado: " << args[2] << "\n";
  return {};
}

// Prints "ok" only after the signature has held; a failure reaches the caller as an error and ends
// in exit code 1.
Status verify(std::span<const std::string> args, std::ostream& out, std::string_view key_hex) {
  if (args.size() < 3) return fail("uso: verify PATH.json");
  const UpdateManifest m = TRY(read_manifest_file(args[2]));
  TRY_CTX("verificación fallida", verify_manifest_signature(m, key_hex));
  out << "ok\n";
  return {};
}

} // namespace

int manifest_tool_main(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                       std::string_view verification_key_hex) {
  const std::string command = args.size() > 1 ? args[1] : "";
  const ProgramText program{.name = "vornix-manifest-tool", .version = CURRENT_VERSION, .usage = kManifestToolUsage};
  // --help and --version answer; anything that is not a command is a wrong command line (the usage, exit code 2),
  // so that `vornix-manifest-tool sgn m.json && publish` never publishes an unsigned manifest.
  if (const StandardOption option = command == "help" ? StandardOption::Help : standard_option(command);
      option != StandardOption::None)
    return write_program_answer(answer_standard_option(option, program), out, err);
  Status status;
  if (command == "keygen") status = keygen(args, out);
  else if (command == "pubkey") status = pubkey(out);
  else if (command == "sign") status = sign(args, err);
  else if (command == "verify") status = verify(args, out, verification_key_hex);
  else
    return write_program_answer(refuse_command_line(program,
                                                    command.empty() ? std::string() : unknown_argument_line(program, command)),
                                out, err);
  if (status) return 0;
  err << "vornix-manifest-tool: " << status.error().to_string() << "\n";
  return 1;
}

} // namespace vornix::update
