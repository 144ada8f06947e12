/*
 * Signs manifests and checks their signatures with Ed25519. Both directions rebuild the same text
 * from the manifest's fields through build_manifest_signing_text, so signer and verifier must
 * agree on it byte for byte. sign_manifest signs that text and stores the Base64 result in
 * manifest_sig; verify_manifest_sig decodes it and checks it against the rebuilt text. OpenSSL
 * does the curve work, libsodium supplies the random seed and the strict Base64 decoding. Keys
 * travel as hex and must decode to exactly 32 bytes.
 */
#include "vornix/update/manifest_sig.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>

#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"

namespace vornix::update {
namespace {

// Fixed notation keeps the signed size independent of how the JSON spelled it: 12.5 and 12.50 both
// give "12.5000". The largest double needs 309 digits plus sign, point and four decimals, so 400
// bytes are enough and the result needs no error check.
std::string four_decimals(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  return std::string(buf, r.ptr);
}

// Returns -1 for anything that is not a hex digit; 'c' and 'C' both give 12.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These deleters let unique_ptr own the OpenSSL objects, so each early return frees them.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Whether the 32 bytes decompress to a point of the curve: y from the low 255 bits, and
// x² = (y² − 1) / (d·y² + 1) must have a square root modulo p = 2^255 − 19.
bool is_edwards_point(const PublicKey& key) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  bool ok = false;
  // Once BN_CTX_get fails, the later calls on that context fail too, so a non-null last number
  // proves that all eight were obtained.
  if (e) {
    std::array<std::uint8_t, 32> le = key;
    // The top bit holds the sign of x, not a part of y. It has no bearing on whether a root
    // exists.
    le[31] &= 0x7f;
    // Each step runs only if the one before succeeded. In order: p = 2^255 − 19, d =
    // −121665/121666, y reduced modulo p, u = y² − 1, v = d·y² + 1, t = u/v, and last t raised to
    // (p − 1)/2. v always has an inverse: −1 is a square modulo p and d is not, so d·y² can't be
    // −1.
    ok = BN_set_word(p, 1) && BN_lshift(p, p, 255) && BN_sub_word(p, 19) && BN_set_word(t, 121666) &&
         BN_mod_inverse(t, t, p, ctx.get()) && BN_set_word(d, 121665) && BN_mod_mul(d, d, t, p, ctx.get()) && BN_sub(d, p, d) &&
         BN_lebin2bn(le.data(), 32, y) && BN_nnmod(y, y, p, ctx.get()) && BN_mod_sqr(y2, y, p, ctx.get()) &&
         BN_mod_sub(u, y2, BN_value_one(), p, ctx.get()) && BN_mod_mul(v, d, y2, p, ctx.get()) &&
         BN_mod_add(v, v, BN_value_one(), p, ctx.get()) && BN_mod_inverse(t, v, p, ctx.get()) &&
         BN_mod_mul(t, u, t, p, ctx.get()) && BN_sub(e, p, BN_value_one()) && BN_rshift1(e, e) &&
         BN_mod_exp(e, t, e, p, ctx.get());
    // Euler's criterion: zero or a square gives 0 or 1.
    ok = ok && (BN_is_zero(e) || BN_is_one(e));
  }
  // Pairs with BN_CTX_start on both paths and must run before the context is freed.
  BN_CTX_end(ctx.get());
  return ok;
}

Result<Pkey> private_key(const Seed& seed) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) return fail("no se pudo derivar la clave ed25519");
  return k;
}

// Trimming keeps stray white space around a value from changing the signed text. Absent gives a
// bare null, while the word "null" as a value comes out in quotes, so the two stay distinct.
std::string optional_text(const std::optional<std::string>& v, bool lower = false) {
  if (!v) return "null";
  const std::string_view t = trim_white_space(*v);
  return json::quote(lower ? ascii_lower(t) : std::string(t));
}

std::string optional_flag(const std::optional<bool>& v) { return !v ? "null" : *v ? "true" : "false"; }

// Only the values are trimmed; keys are taken as they are, in the map's sorted order. Absent gives
// null and an empty map "{}", so the two sign differently.
std::string optional_map(const std::optional<std::map<std::string, std::string>>& v, bool lower) {
  if (!v) return "null";
  std::string out = "{";
  for (const auto& [key, value] : *v) {
    // Only the opening brace is there before the first entry, so a length above 1 means a comma is
    // due.
    if (out.size() > 1) out += ',';
    const std::string_view t = trim_white_space(value);
    out += json::quote(key) + ':' + json::quote(lower ? ascii_lower(t) : std::string(t));
  }
  return out + '}';
}

// Every other field that decides what is fetched, from where, or how it is checked and installed, as one
// compact JSON object in a fixed key order (absent values as null).
std::string download_fields_json(const UpdateManifest& m) {
  std::string out = "{\"download_urls\":" + optional_map(m.download_urls, false);
  out += ",\"sha256_by_locale\":" + optional_map(m.sha256_by_locale, true);
  out += ",\"differential_url\":" + optional_text(m.differential_url);
  out += ",\"differential_size_mb\":" +
         (m.differential_size_mb ? format_manifest_number(*m.differential_size_mb) : std::string("null"));
  out += ",\"base_version\":" + optional_text(m.base_version);
  out += ",\"native_install\":" + optional_flag(m.native_install);
  out += ",\"simulate_download\":" + optional_flag(m.simulate_download);
  out += ",\"updater_json_url\":" + optional_text(m.updater_json_url);
  out += ",\"updater_pubkey\":" + optional_text(m.updater_pubkey);
  out += ",\"signature\":" + optional_text(m.signature);
  return out + '}';
}

} // namespace

std::string build_manifest_signing_text(const UpdateManifest& m) {
  std::string patch_digest;
  if (m.patches && !m.patches->empty()) {
    // Works on a copy, so the manifest keeps its own order. Sorting makes the digest independent
    // of how the patches are listed. The comparison is by characters, "1.10.0" before "1.9.0",
    // which is enough as both sides sort alike; patches with equal from_version keep their given
    // order.
    auto sorted = *m.patches;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const UpdatePatchArtifact& a, const UpdatePatchArtifact& b) { return a.from_version < b.from_version; });
    patch_digest = sha256_hex(write_patch_list_json(sorted));
  }
  std::string out(kManifestDomainTag);
  for (std::string_view field : {std::string_view(trim_white_space(m.version)), trim_white_space(m.channel),
                                 std::string_view(m.critical ? "true" : "false")}) {
    out += '|';
    out += field;
  }
  out += '|' + four_decimals(m.size_mb);
  out += '|';
  out += trim_white_space(m.release_date);
  out += '|';
  if (m.download_url) out += trim_white_space(*m.download_url);
  out += '|';
  if (m.sha256) out += ascii_lower(trim_white_space(*m.sha256));
  out += '|' + patch_digest;
  out += '|' + sha256_hex(download_fields_json(m));
  return out;
}

// Accepts both cases and trims around the text, not inside it. "0aFF" gives the bytes 10 and 255.
// Blank text gives an empty vector without an error, so callers must check the length.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() % 2 != 0) return fail("hex impar");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("hex inválido");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<PublicKey> parse_manifest_verifying_key(std::string_view text) {
  const auto bytes = TRY_CTX("clave pública manifest inválida", decode_hex(text));
  // The length must be settled before the copy, which would otherwise run past the fixed array.
  if (bytes.size() != 32) return fail("longitud clave pública");
  PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (!is_edwards_point(key)) return fail(Error("Cannot decompress Edwards point").context("VerifyingKey manifest"));
  return key;
}

Status verify_manifest_sig(const UpdateManifest& m, const PublicKey& key) {
  const std::string_view sig_text = m.manifest_sig ? trim_white_space(*m.manifest_sig) : std::string_view{};
  if (sig_text.empty()) return fail("manifest remoto sin manifest_sig — rechazado");
  // Strict Base64: standard alphabet, padding required and canonical, no bits left over.
  std::array<unsigned char, 96> sig{};
  std::size_t sig_len = 0;
  // The first nullptr means that no characters are skipped, the last that the whole text must be
  // consumed; a space or line feed inside the signature is an error.
  if (sodium_base642bin(sig.data(), sig.size(), sig_text.data(), sig_text.size(), nullptr, &sig_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail(Error("Base64 no canónico o con símbolos no válidos").context("manifest_sig base64 inválido"));
  if (sig_len != 64) return fail("longitud firma ed25519");
  const std::string text = build_manifest_signing_text(m);
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The verify call can return 0 or a negative number on failure, so only an exact 1 counts. A key
  // or context that could not be made ends in the same error as a wrong signature.
  const bool ok = pub && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.data(), 64, reinterpret_cast<const unsigned char*>(text.data()), text.size()) ==
                      1;
  if (!ok) return fail(Error("Verification equation was not satisfied").context("firma ed25519 del manifest no válida"));
  return {};
}

Status verify_manifest_signature(const UpdateManifest& m, std::string_view key_hex) {
  const PublicKey key = TRY(parse_manifest_verifying_key(key_hex));
  return verify_manifest_sig(m, key);
}

Result<Seed> generate_seed() {
  // sodium_init returns 1 when the library was already started, so only a negative result is a
  // failure. It must come before the random bytes are drawn.
  if (sodium_init() < 0) return fail("no se pudo iniciar libsodium");
  Seed seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

Result<PublicKey> derive_public_key(const Seed& seed) {
  const Pkey k = TRY(private_key(seed));
  PublicKey pub{};
  // Goes in as the size of the buffer and comes back as the bytes written, hence the second
  // comparison after the call.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != pub.size())
    return fail("no se pudo derivar la clave pública ed25519");
  return pub;
}

Result<Signature> sign_text(const Seed& seed, std::string_view text) {
  const Pkey k = TRY(private_key(seed));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing and takes the whole
  // message in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      len != sig.size())
    return fail("no se pudo firmar con ed25519");
  return sig;
}

Status sign_manifest(UpdateManifest& m, const Seed& seed) {
  // manifest_sig is not part of the signed text, so signing an already signed manifest again with
  // the same seed gives the same signature. On failure the old value stays.
  const Signature sig = TRY(sign_text(seed, build_manifest_signing_text(m)));
  m.manifest_sig = base64_encode(std::span<const std::uint8_t>(sig));
  return {};
}

// The SECRET name wins over the PRIVATE one. A value that is not valid UTF-8 counts as unset and
// lets the second name be tried, but one that is set and empty is used and then fails the length
// check.
Result<Seed> load_signing_key() {
  auto readable = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && is_valid_utf8(v) ? v : nullptr;
  };
  const char* value = readable("VORNIX_MANIFEST_SECRET_KEY_HEX");
  if (!value) value = readable("VORNIX_MANIFEST_PRIVATE_KEY_HEX");
  if (!value)
    return fail(Error(std::getenv("VORNIX_MANIFEST_PRIVATE_KEY_HEX") ? "environment variable was not valid unicode"
                                                                     : "environment variable not found")
                    .context("define VORNIX_MANIFEST_SECRET_KEY_HEX (64 hex = 32 bytes seed)"));
  const auto bytes = TRY(decode_hex(value));
  if (bytes.size() != 32) return fail("secret key debe ser 32 bytes hex");
  Seed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

} // namespace vornix::update
