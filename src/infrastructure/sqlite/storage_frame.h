// What every storage operation shares: how its errors are built, the storage
// clock, and how unsigned values become SQLite's signed integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/structured_error.h"

namespace quendrel {

inline constexpr std::string_view kDatabaseOperationFailed = "The local database operation failed";
inline constexpr std::string_view kLocalDataEncodeFailed = "Local data could not be encoded";
inline constexpr std::string_view kLocalDataDecodeFailed = "Local data could not be decoded";
inline constexpr std::string_view kStoredDataInvalid = "Stored local data is invalid";
inline constexpr std::string_view kSchemaInitFailed = "The local database schema could not be initialized";

inline constexpr std::int64_t kMaxStorableInteger = INT64_MAX;

// Component "storage", category storage, severity error, not retryable.
StructuredError storage_error(std::string_view code, std::string_view message = kDatabaseOperationFailed);

StructuredError timestamp_out_of_range_error();
StructuredError database_lock_failed_error();

// Milliseconds since 1970 from the wall clock: 0 before 1970, and
// storage.timestamp_out_of_range at 2^63 milliseconds or more.
Result<std::int64_t> current_time_ms();

// A caller's time or byte length as SQLite stores it; 2^63 and above do not
// fit and give storage.timestamp_out_of_range.
Result<std::int64_t> storable_u64(std::uint64_t value);

// min(value, 2^63 - 1): offsets and bounds that are capped, not refused.
constexpr std::int64_t capped_i64(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(kMaxStorableInteger) ? kMaxStorableInteger
                                                                 : static_cast<std::int64_t>(value);
}

// A stored optional time read back: NULL and negative values are absent.
inline std::optional<std::uint64_t> stored_time(const std::optional<std::int64_t>& value) {
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// A stored count or time read back: negative values are taken as 0.
constexpr std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace quendrel
