// Password-sealed frames, access tokens, the pairing PIN, per-peer failure counting and the remote-client
// count.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "vornix/backup/crate_files.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/party/party.hpp"
#include "vornix/vault/crypto.hpp"

namespace vornix {
namespace {

constexpr std::size_t kReplayWindow = 65'536;
constexpr std::chrono::seconds kPinLifetime{900};
constexpr int kPinFailuresBeforeRenewal = 20;
constexpr std::int64_t kFirstWaitSecs = 30;
constexpr std::int64_t kLongestWaitSecs = 3600;
constexpr std::chrono::hours kServerWaitMemory{1};
constexpr std::size_t kMaxTrackedClients = 1024;
constexpr std::chrono::seconds kClientLife{45};

std::string base64url(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
  std::string std_form(text);
  for (char& c : std_form) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (std_form.size() % 4 == 1) return std::nullopt;
  while (std_form.size() % 4 != 0) std_form.push_back('=');
  auto bytes = base64_decode(std_form);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::uint64_t random_below(std::uint64_t bound) {
  // Rejection sampling over the system's random source: no modulo bias.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::uint64_t v = 0;
    random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    if (v < limit) return v % bound;
  }
}

struct KeyCache {
  std::mutex mutex;
  std::optional<std::string> password;
  FrameKey key{};
};

} // namespace

// ---- frames ----

FrameKey derive_frame_key(std::string_view password) {
  FrameKey out{};
  // The salt is fixed ASCII; the derivation helper takes salts as base64.
  auto key = derive_kdf_key(text_bytes(password), base64_encode(kFrameSalt));
  if (key) std::copy(key->data(), key->data() + out.size(), out.begin());
  return out;
}

FrameKey cached_frame_key(std::string_view password) {
  static KeyCache cache;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.password && same_secret(*cache.password, password)) return cache.key;
  }
  const FrameKey key = derive_frame_key(password);
  std::lock_guard lock(cache.mutex);
  cache.password = std::string(password);
  cache.key = key;
  return key;
}

std::string seal_party_frame(const std::optional<std::string>& password, std::string_view text) {
  if (!password || password->empty()) return std::string(text);
  auto key = cached_frame_key(*password);
  auto sealed = seal_frame(key, text);
  OPENSSL_cleanse(key.data(), key.size());
  return sealed ? std::move(*sealed) : std::string(text);
}

std::string open_party_frame(const std::optional<std::string>& password, std::string_view text) {
  if (text.empty() || text.front() == '{' || !password || password->empty()) return std::string(text);
  const std::string_view trimmed = trim_white_space(text);
  auto decoded = base64_decode(trimmed);
  if (!decoded || decoded->size() < 40) return std::string(text);
  auto key = cached_frame_key(*password);
  auto opened = open_sealed_frame(key, trimmed);
  OPENSSL_cleanse(key.data(), key.size());
  return opened ? std::move(*opened) : std::string(text);
}

bool FrameReplayGuard::admit(std::string_view frame_text) {
  auto decoded = base64_decode(trim_white_space(frame_text));
  if (!decoded || decoded->size() < 24) return true; // not a frame: nothing to remember
  std::string nonce(decoded->begin(), decoded->begin() + 24);
  std::lock_guard lock(mutex_);
  if (seen_.contains(nonce)) return false;
  if (ring_.size() < kReplayWindow) {
    ring_.push_back(nonce);
  } else {
    auto& slot = ring_[next_ % kReplayWindow];
    seen_.erase(slot);
    slot = nonce;
  }
  ++next_;
  seen_.emplace(std::move(nonce), next_);
  return true;
}

// ---- tokens ----

Result<std::string> issue_party_token(std::string_view secret, std::int64_t now_secs) {
  if (now_secs < 0) return fail("second time provided was later than self");
  const std::string header = base64url(R"({"typ":"JWT","alg":"HS256"})");
  const std::string claims = base64url(
      fmt::format(R"({{"sub":"party","exp":{},"iat":{}}})", now_secs + kPartyTokenLifetime.count(), now_secs));
  const std::string signing_input = header + "." + claims;
  return signing_input + "." + base64url(hmac_sha256(secret, signing_input));
}

Result<std::string> issue_party_token(std::string_view secret) {
  return issue_party_token(
      secret, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

namespace {

std::int64_t unix_now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool within_grace(std::uint64_t expires, std::int64_t now_secs) {
  return now_secs >= 0 && static_cast<std::uint64_t>(now_secs) <= expires + 60;
}

// The token's "exp" when its signature, header and claims hold (its time is not looked at here).
std::optional<std::uint64_t> signed_token_expiry(std::string_view secret, std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const auto header = from_base64url(token.substr(0, first));
  const auto claims = from_base64url(token.substr(first + 1, second - first - 1));
  const auto signature = from_base64url(token.substr(second + 1));
  if (!header || !claims || !signature) return std::nullopt;
  if (!same_secret(*signature, hmac_sha256(secret, token.substr(0, second)))) return std::nullopt;
  auto h = json::parse(*header);
  if (!h || !h->is_object()) return std::nullopt;
  const auto* alg = h->find("alg");
  if (!alg || !alg->is_string() || alg->text != "HS256") return std::nullopt;
  auto c = json::parse(*claims);
  if (!c || !c->is_object()) return std::nullopt;
  const auto* sub = c->find("sub");
  const auto* exp = c->find("exp");
  const auto* iat = c->find("iat");
  const auto unsigned_int = [](const json::Value* v) {
    return v && (v->kind == json::Value::Kind::UInt || (v->kind == json::Value::Kind::Int && v->integer >= 0));
  };
  if (!sub || !sub->is_string() || !unsigned_int(exp) || !unsigned_int(iat)) return std::nullopt;
  return exp->kind == json::Value::Kind::UInt ? exp->uinteger : static_cast<std::uint64_t>(exp->integer);
}

} // namespace

bool verify_party_token(std::string_view secret, std::string_view token, std::int64_t now_secs) {
  const auto expires = signed_token_expiry(secret, token);
  return expires && within_grace(*expires, now_secs);
}

bool verify_party_token(std::string_view secret, std::string_view token) {
  return verify_party_token(secret, token, unix_now_secs());
}

bool PartyTokenMemo::verify(std::string_view secret, std::string_view token, std::int64_t now_secs) {
  const std::size_t slot = std::hash<std::string_view>{}(token) % entries_.size();
  {
    std::lock_guard lock(mutex_);
    const Entry& e = entries_[slot];
    if (!e.token.empty() && same_secret(e.token, token) && same_secret(e.secret, secret))
      return within_grace(e.expires, now_secs);
  }
  const auto expires = signed_token_expiry(secret, token);
  if (!expires) return false;
  std::lock_guard lock(mutex_);
  entries_[slot] = {.secret = std::string(secret), .token = std::string(token), .expires = *expires};
  return within_grace(*expires, now_secs);
}

bool PartyTokenMemo::verify(std::string_view secret, std::string_view token) { return verify(secret, token, unix_now_secs()); }

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- pairing PIN ----

std::string generate_pairing_pin() { return std::to_string(100000 + random_below(900000)); }

PairingPin::PairingPin(SteadyClock::time_point now) : pin_(generate_pairing_pin()), expiry_(now + kPinLifetime) {}

std::string PairingPin::current(SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now >= expiry_) {
    pin_ = generate_pairing_pin();
    expiry_ = now + kPinLifetime;
    failures_ = 0;
  }
  return pin_;
}

std::string PairingPin::regenerate(SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  pin_ = generate_pairing_pin();
  expiry_ = now + kPinLifetime;
  failures_ = 0;
  return pin_;
}

bool PairingPin::check(std::string_view given, SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  return now < expiry_ && same_secret(trim_white_space(given), pin_);
}

std::int64_t PairingPin::seconds_left(SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now >= expiry_) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(expiry_ - now).count();
}

void PairingPin::count_failure(SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (++failures_ < kPinFailuresBeforeRenewal) return;
  pin_ = generate_pairing_pin();
  expiry_ = now + kPinLifetime;
  failures_ = 0;
}

// ---- failed checks, per peer and for the server ----

namespace {

std::int64_t doubling_wait(int lockouts) { return std::min(kLongestWaitSecs, kFirstWaitSecs << std::min(lockouts, 7)); }

std::int64_t secs_until(SteadyClock::time_point until, SteadyClock::time_point now) {
  if (until <= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(until - now).count() + 1;
}

} // namespace

std::int64_t PeerFailures::wait_secs(std::string_view peer, SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : secs_until(it->second.until, now);
}

void PeerFailures::failed(std::string_view peer, SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxTrackedPeers) {
      // Room comes from the longest quiet peer that does not wait; a waiting one is never let go.
      auto spare = peers_.end();
      for (auto e = peers_.begin(); e != peers_.end(); ++e)
        if (e->second.until <= now && (spare == peers_.end() || e->second.last < spare->second.last)) spare = e;
      if (spare == peers_.end()) return;
      peers_.erase(spare);
    }
    it = peers_.emplace(std::string(peer), Entry{}).first;
  }
  auto& e = it->second;
  e.last = now;
  if (++e.failures < kPeerFailuresBeforeWait) return;
  e.until = now + std::chrono::seconds(doubling_wait(e.lockouts));
  ++e.lockouts;
  e.failures = 0;
}

void PeerFailures::succeeded(std::string_view peer) {
  std::lock_guard lock(mutex_);
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.failures = 0;
}

std::size_t PeerFailures::tracked() {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

std::int64_t ServerFailures::wait_secs(SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  return secs_until(until_, now);
}

void ServerFailures::failed(SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(recent_, [&](SteadyClock::time_point t) { return now - t >= kServerFailureWindow; });
  recent_.push_back(now);
  if (recent_.size() < static_cast<std::size_t>(kServerFailuresBeforeWait)) return;
  if (until_ + kServerWaitMemory <= now) lockouts_ = 0;
  until_ = now + std::chrono::seconds(doubling_wait(lockouts_));
  ++lockouts_;
  recent_.clear();
}

std::int64_t PeerThrottle::wait_secs(std::string_view peer, SteadyClock::time_point now) {
  return std::max(peers.wait_secs(peer, now), server.wait_secs(now));
}

void PeerThrottle::failed(std::string_view peer, SteadyClock::time_point now) {
  peers.failed(peer, now);
  server.failed(now);
}

PeerThrottle::Outcome PeerThrottle::attempt(std::string_view peer, const std::function<bool()>& check) {
  if (const auto wait = wait_secs(peer); wait > 0) return {.ok = false, .wait_secs = wait};
  const bool ok = check();
  if (ok) succeeded(peer);
  else failed(peer);
  return {.ok = ok};
}

std::string too_many_attempts_text(std::int64_t secs) { return fmt::format("Demasiados intentos \u2014 espera {} s", secs); }

// ---- remote clients ----

// Asked on every guest request: the walk over the clients waits until the earliest of them may have expired.
void RemoteClients::prune(SteadyClock::time_point now) {
  if (clients_.empty() || now - earliest_ < kClientLife) return;
  std::erase_if(clients_, [&](const auto& e) { return now - e.second >= kClientLife; });
  const auto oldest = std::min_element(clients_.begin(), clients_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
  if (oldest != clients_.end()) earliest_ = oldest->second;
}

void RemoteClients::touch(std::string_view key, SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  earliest_ = clients_.empty() ? now : std::min(earliest_, now);
  if (auto it = clients_.find(key); it != clients_.end()) {
    it->second = now;
    return;
  }
  if (clients_.size() >= kMaxTrackedClients) {
    auto oldest = std::min_element(clients_.begin(), clients_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    clients_.erase(oldest);
  }
  clients_.emplace(std::string(key), now);
}

std::size_t RemoteClients::count(SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  return clients_.size();
}

std::optional<std::size_t> RemoteClients::count_to_report(SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  if (clients_.size() == last_reported_) return std::nullopt;
  last_reported_ = clients_.size();
  return last_reported_;
}

std::vector<std::string> RemoteClients::keys(SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  std::vector<std::string> out;
  for (const auto& [key, seen] : clients_) out.push_back(key);
  return out;
}

} // namespace vornix
