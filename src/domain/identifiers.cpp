/*
 * Turns text into SHA-256 digests, reads the wall clock as Unix time and keeps sorted text lists.
 * A digest goes through one Sha256 object: construct, update any number of times, then finish
 * once; session ids are such digests taken over a list of length-prefixed parts. The time
 * functions take one reading from either the replaceable source or the system clock and scale it
 * without overflow. The clock source is the only state shared between calls.
 */
#include "domain/identifiers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <openssl/evp.h>

namespace quendrel {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  // Also runs when the constructor failed to get a context, since OpenSSL's free accepts null.
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
// A moved-from hasher has no context, and update and finish_hex use theirs unchecked, so assign to
// it before using it again.
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(ctx_->md, data, size);
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string stable_digest(const std::vector<std::string_view>& parts) {
  Sha256 h;
  for (const auto part : parts) {
    // The length goes in first so that part boundaries count: ("ab", "c") and ("a", "bc") join to
    // the same bytes but hash differently. Filling from the last byte down gives big-endian order
    // whatever the host's.
    unsigned char len[8];
    std::uint64_t n = part.size();
    for (int i = 7; i >= 0; --i) {
      len[i] = static_cast<unsigned char>(n & 0xFF);
      n >>= 8;
    }
    h.update(len, sizeof len);
    h.update(part);
  }
  return h.finish_hex();
}

std::string derive_session_id(std::string_view adapter_key, std::string_view identity_kind,
                              const std::vector<std::string_view>& parts) {
  std::vector<std::string_view> all;
  all.reserve(parts.size() + 2);
  all.push_back(adapter_key);
  all.push_back(identity_kind);
  all.insert(all.end(), parts.begin(), parts.end());
  return "session:" + stable_digest(all);
}

std::string debug_text(const SourceArtifactId& id) { return "SourceArtifactId(\"" + id.value + "\")"; }
std::string debug_text(const SessionObservationId& id) { return "SessionObservationId(\"" + id.value + "\")"; }

namespace {

WallClockReading system_wall_clock() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const auto ns = duration_cast<nanoseconds>(since).count();
  WallClockReading r;
  if (ns < 0) {
    r.before_epoch = true;
    // Adding 1 before negating keeps the smallest 64-bit value from overflowing. For ns =
    // -1500000000 this gives 1500000000, so 1 second and 500000000 nanoseconds before the epoch.
    const auto abs = static_cast<std::uint64_t>(-(ns + 1)) + 1;
    r.seconds = abs / 1000000000ULL;
    r.nanoseconds = static_cast<std::uint32_t>(abs % 1000000000ULL);
  } else {
    r.seconds = static_cast<std::uint64_t>(ns) / 1000000000ULL;
    r.nanoseconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) % 1000000000ULL);
  }
  return r;
}

std::atomic<WallClockSource> g_clock{nullptr};

std::uint64_t saturating_scale(std::uint64_t seconds, std::uint64_t factor, std::uint64_t extra) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing first tests the product without computing it. The factor must not be zero.
  if (seconds > kMax / factor) return kMax;
  const std::uint64_t scaled = seconds * factor;
  if (scaled > kMax - extra) return kMax;
  return scaled + extra;
}

}  // namespace

void set_wall_clock_source(WallClockSource source) { g_clock.store(source); }

WallClockReading read_wall_clock() {
  // One load serves both the test and the call, so a source swapped by another thread in between
  // cannot turn the call into one through null.
  const WallClockSource source = g_clock.load();
  return source ? source() : system_wall_clock();
}

std::uint64_t unix_time_ms_from(const WallClockReading& reading) {
  if (reading.before_epoch && (reading.seconds > 0 || reading.nanoseconds > 0)) return 0;
  return saturating_scale(reading.seconds, 1000, reading.nanoseconds / 1000000U);
}

std::uint64_t unix_time_ms() { return unix_time_ms_from(read_wall_clock()); }

std::uint64_t unix_time_ns() {
  const WallClockReading r = read_wall_clock();
  if (r.before_epoch && (r.seconds > 0 || r.nanoseconds > 0)) return 0;
  return saturating_scale(r.seconds, 1000000000ULL, r.nanoseconds);
}

void insert_sorted_unique(std::vector<std::string>& list, std::string text) {
  // std::string compares by char_traits<char>, which orders bytes as unsigned.
  auto it = std::lower_bound(list.begin(), list.end(), text);
  if (it != list.end() && *it == text) return;
  list.insert(it, std::move(text));
}

}  // namespace quendrel
