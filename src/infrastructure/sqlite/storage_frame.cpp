/*
 * Builds the storage layer's structured errors and turns clock readings and unsigned values into
 * the signed integers SQLite stores. Both conversions refuse what exceeds kMaxStorableInteger with
 * the same error, where a plain cast would turn it negative.
 */
#include "infrastructure/sqlite/storage_frame.h"

#include "domain/identifiers.h"

namespace quendrel {

StructuredError storage_error(std::string_view code, std::string_view message) {
  return new_structured_error(code, "storage", ErrorCategory::Storage, message, false);
}

StructuredError timestamp_out_of_range_error() {
  return storage_error("storage.timestamp_out_of_range",
                       "The local timestamp is outside the supported range");
}

StructuredError database_lock_failed_error() {
  return storage_error("storage.database_lock_failed", "The local database is temporarily unavailable");
}

Result<std::int64_t> current_time_ms() {
  const WallClockReading clock = read_wall_clock();
  if (clock.before_epoch && (clock.seconds > 0 || clock.nanoseconds > 0)) return 0;
  // Widened before multiplying, so large second counts cannot overflow ahead of the range check.
  // 12 seconds and 345678901 nanoseconds give 12000 + 345 = 12345.
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(clock.seconds) * 1000U + clock.nanoseconds / 1000000U;
  if (ms > static_cast<unsigned __int128>(kMaxStorableInteger)) return fail(timestamp_out_of_range_error());
  return static_cast<std::int64_t>(ms);
}

Result<std::int64_t> storable_u64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(kMaxStorableInteger)) return fail(timestamp_out_of_range_error());
  return static_cast<std::int64_t>(value);
}

}  // namespace quendrel
