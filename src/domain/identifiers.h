// Digest identities, the wall clock in Unix milliseconds, SHA-256 and sorted
// text lists.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quendrel {

// 64 lower-case hex digits: SHA-256 over each part's byte length as a
// big-endian u64 followed by its bytes, in list order.
std::string stable_digest(const std::vector<std::string_view>& parts);

// "session:" + stable_digest([adapter key, identity kind, parts...]).
std::string derive_session_id(std::string_view adapter_key, std::string_view identity_kind,
                              const std::vector<std::string_view>& parts);

// The length of every session id: "session:" and 64 hex digits.
inline constexpr std::size_t kSessionIdLength = 8 + 64;

inline constexpr std::string_view kProductNativeId = "product_native_id";
inline constexpr std::string_view kLocationNativeId = "location_native_id";

// Identity types that wrap one text; written to JSON as that string.
struct SourceArtifactId {
  std::string value;
  auto operator<=>(const SourceArtifactId&) const = default;
};
struct SessionObservationId {
  std::string value;
  auto operator<=>(const SessionObservationId&) const = default;
};
std::string debug_text(const SourceArtifactId& id);
std::string debug_text(const SessionObservationId& id);

// Streaming SHA-256 (OpenSSL EVP) giving lower-case hex.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest as 64 hex digits; the hasher is spent afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};
std::string sha256_hex(std::string_view bytes);

// The wall clock as the clock helpers see it; tests replace it.
struct WallClockReading {
  bool before_epoch = false;
  std::uint64_t seconds = 0;       // since (or, before_epoch, until) the epoch
  std::uint32_t nanoseconds = 0;   // sub-second part
};
using WallClockSource = WallClockReading (*)();
// nullptr restores the system clock.
void set_wall_clock_source(WallClockSource source);
WallClockReading read_wall_clock();

// Unix milliseconds: 0 before the epoch, saturating at the largest u64.
std::uint64_t unix_time_ms();
std::uint64_t unix_time_ms_from(const WallClockReading& reading);
// Unix nanoseconds by the same rule (0 before the epoch, saturating).
std::uint64_t unix_time_ns();

// Byte-wise ascending order, no duplicates; an equal text is dropped.
void insert_sorted_unique(std::vector<std::string>& list, std::string text);

}  // namespace quendrel
