/*
 * Creates the Ed25519 identity key pair, signs and verifies data, and attaches signatures to byte
 * content as a trailing footer. Keys and signatures travel as base64 text and are decoded strictly
 * on entry. Signing and verifying both work on the SHA-256 digest of the data, so the two must
 * change together. split_signature_footer undoes append_signature_footer but checks only the
 * layout; whether the signature matches is left to verify_identity_signature.
 */
#include "vornix/identity/keys.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "store_detail.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();
  }
};
// The local static runs the constructor once, even when several threads call at the same time.
void ensure_sodium() { static SodiumInit once; }

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

Digest sha256(std::span<const std::uint8_t> data) {
  Digest d{};
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Frees the OpenSSL handle on every return path. A copy would free the same handle twice, so keep
// these as plain locals.
struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};
struct Bn {
  BIGNUM* bn = BN_new();
  ~Bn() { BN_free(bn); }
};

// Whether 32 bytes decode to a point of edwards25519 (RFC 8032 5.1.3): y below p and x² = (y²−1)/(dy²+1)
// a square, x = 0 only with a clear sign bit. libsodium alone cannot tell this from a small-order point.
bool is_curve_point(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, 32> be{};
  // The key is little-endian and BN_bin2bn reads big-endian. After the reversal the top bit of
  // be[0] is the sign of x, which must be cleared before y is read.
  for (std::size_t i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  BnCtx c;
  Bn p, y, d, u, v, x2, x, one;
  BN_set_word(one.bn, 1);
  // p = 2^255 - 19
  BN_set_bit(p.bn, 255);
  BN_sub_word(p.bn, 19);
  BN_bin2bn(be.data(), 32, y.bn);
  if (BN_cmp(y.bn, p.bn) >= 0) return false;
  // d = -121665 / 121666 mod p
  Bn num, den;
  BN_set_word(num.bn, 121665);
  BN_sub(num.bn, p.bn, num.bn);
  BN_set_word(den.bn, 121666);
  BN_mod_inverse(den.bn, den.bn, p.bn, c.ctx);
  BN_mod_mul(d.bn, num.bn, den.bn, p.bn, c.ctx);
  Bn y2;
  BN_mod_sqr(y2.bn, y.bn, p.bn, c.ctx);
  BN_mod_sub(u.bn, y2.bn, one.bn, p.bn, c.ctx);
  BN_mod_mul(v.bn, d.bn, y2.bn, p.bn, c.ctx);
  BN_mod_add(v.bn, v.bn, one.bn, p.bn, c.ctx);
  if (BN_mod_inverse(v.bn, v.bn, p.bn, c.ctx) == nullptr) return false;
  BN_mod_mul(x2.bn, u.bn, v.bn, p.bn, c.ctx);
  // Zero has no negative, so a set sign bit is refused. Key bytes 01 00 ... 00 give y = 1, u = 0
  // and x² = 0, hence true.
  if (BN_is_zero(x2.bn)) return !sign;
  // BN_mod_sqrt yields null when x² has no root, meaning that no point has this y.
  return BN_mod_sqrt(x.bn, x2.bn, p.bn, c.ctx) != nullptr;
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get_u32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
         static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

std::string utc_date_today() {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{days};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

} // namespace

Result<Bytes> decode_base64_strict(std::string_view text) {
  ensure_sodium();
  // Four characters make three bytes, with 3 spare for a remainder: 44 characters get 36 bytes, of
  // which a key fills 32.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // With no ignore list and no end pointer, whitespace and trailing characters are errors; this
  // variant also requires the = padding.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("base64 inválido");
  out.resize(len);
  return out;
}

// private_key holds the 32-byte seed, not libsodium's 64-byte secret key; sign_with_identity_key
// expands it again.
IdentityKeyPair generate_identity_key_pair() {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  random_bytes(seed);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  IdentityKeyPair out{.public_key = base64_encode(std::span<const std::uint8_t>(pk)),
                      .private_key = base64_encode(std::span<const std::uint8_t>(seed))};
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(sk.data(), sk.size());
  return out;
}

Result<VornixIdentityDocument> ensure_identity(const fs::path& data_dir, std::string_view display_name) {
  ensure_sodium();
  // Held from load to save, so that two threads cannot both find no identity and create one each.
  // The public load_identity would ask for the same turn again and block.
  auto turn = identity_detail::take_identity_turn(data_dir);
  // A load error returns here, so an unreadable identity is not replaced by a new one.
  auto existing = TRY(identity_detail::load_in_turn(data_dir));
  if (existing) return std::move(*existing);
  auto keys = generate_identity_key_pair();
  VornixIdentityDocument doc;
  doc.schema_version = kIdentitySchemaVersion;
  doc.id = "vornix_" + uuid_v4().substr(0, 6);
  doc.name = std::string(trim_white_space(display_name));
  doc.created = utc_date_today();
  doc.public_key = std::move(keys.public_key);
  doc.private_key = std::move(keys.private_key);
  TRY(identity_detail::save_in_turn(data_dir, doc));
  return doc;
}

Result<std::string> sign_with_identity_key(std::span<const std::uint8_t> data, std::string_view private_key) {
  ensure_sodium();
  auto seed = decode_base64_strict(private_key);
  if (!seed) return fail("clave privada inválida: " + seed.error().message());
  if (seed->size() != crypto_sign_SEEDBYTES) {
    sodium_memzero(seed->data(), seed->size());
    return fail("clave privada debe ser 32 bytes");
  }
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed->data());
  sodium_memzero(seed->data(), seed->size());
  const Digest digest = sha256(data);
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return base64_encode(std::span<const std::uint8_t>(sig));
}

Result<std::string> sign_with_identity_key(std::string_view data, std::string_view private_key) {
  return sign_with_identity_key(as_bytes(data), private_key);
}

// Malformed base64, wrong lengths and a key off the curve are errors; false means that libsodium
// refused a signature of the right length.
Result<bool> verify_identity_signature(std::span<const std::uint8_t> data, std::string_view public_key,
                                       std::string_view signature) {
  ensure_sodium();
  const Digest digest = sha256(data);
  auto pk = TRY(decode_base64_strict(public_key));
  if (pk.size() != crypto_sign_PUBLICKEYBYTES) return fail("public key inválida");
  // The length check above must come first, because this reads 32 bytes without looking at the
  // size.
  if (!is_curve_point(pk)) return fail("clave pública: no es un punto de la curva Ed25519");
  auto sig = TRY(decode_base64_strict(signature));
  if (sig.size() != crypto_sign_BYTES) return fail("firma inválida");
  // libsodium's check is the strict one: R and A not of small order, S canonical.
  return crypto_sign_verify_detached(sig.data(), digest.data(), digest.size(), pk.data()) == 0;
}

Result<bool> verify_identity_signature(std::string_view data, std::string_view public_key, std::string_view signature) {
  return verify_identity_signature(as_bytes(data), public_key, signature);
}

// Layout after the content: marker, version 1, signature length, signature, key length, key. With
// 64 and 32 bytes the footer takes 4 + 4 + 4 + 64 + 4 + 32 = 112 bytes.
Result<Bytes> append_signature_footer(Bytes content, std::string_view signature, std::string_view public_key) {
  auto sig = TRY(decode_base64_strict(signature));
  auto pk = TRY(decode_base64_strict(public_key));
  content.reserve(content.size() + 16 + sig.size() + pk.size());
  content.insert(content.end(), kSignatureFooterMarker.begin(), kSignatureFooterMarker.end());
  put_u32(content, 1);
  put_u32(content, static_cast<std::uint32_t>(sig.size()));
  content.insert(content.end(), sig.begin(), sig.end());
  put_u32(content, static_cast<std::uint32_t>(pk.size()));
  content.insert(content.end(), pk.begin(), pk.end());
  return content;
}

// Data shorter than 16 bytes, or without a usable marker, comes back whole as content with the
// signature fields left at their defaults. Once a marker is accepted, a bad layout is an error.
Result<SplitSignature> split_signature_footer(std::span<const std::uint8_t> data) {
  SplitSignature out;
  if (data.size() < 16) {
    out.content.assign(data.begin(), data.end());
    return out;
  }
  std::size_t marker = data.size();
  // Searching from the end prefers the footer's marker over equal bytes earlier in the content.
  for (std::size_t i = data.size() - 4 + 1; i-- > 0;) {
    if (std::memcmp(data.data() + i, kSignatureFooterMarker.data(), 4) == 0) {
      marker = i;
      break;
    }
  }
  if (marker == data.size() || marker < 4) {
    out.content.assign(data.begin(), data.end());
    return out;
  }
  // 64-bit sums: lengths near 2^32 must not wrap around.
  const std::uint64_t t = data.size() - marker - 4;
  const std::size_t base = marker + 4;
  if (t < 4) return fail("footer truncado");
  if (get_u32(data, base) != 1) return fail("formato de firma no soportado");
  if (t < 8) return fail("footer truncado");
  const std::uint64_t s = get_u32(data, base + 4);
  // Each length is checked before it is used, and this order keeps the unsigned subtractions from
  // wrapping. For a full footer t = 108: s = 64 needs 68 of the 100 left, then p = 32 needs the
  // last 32.
  if (t - 8 < s + 4) return fail("footer truncado (sig)");
  const std::uint64_t p = get_u32(data, base + 8 + s);
  if (t - 12 - s < p) return fail("footer truncado (pk)");
  out.content.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(marker));
  out.signature = base64_encode(data.subspan(base + 8, s));
  out.public_key = base64_encode(data.subspan(base + 12 + s, p));
  return out;
}

} // namespace vornix
