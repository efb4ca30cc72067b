// The in-memory account of one parse or one scan. It has no JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domain/structured_error.h"

namespace quendrel {

// The identity of the adapter rule in use, as a new receipt copies it. The
// rule loader's record carries these members.
struct AdapterRuleIdentity {
  std::string adapter_id;
  std::string adapter_code_version;
  std::string rule_id;
  std::string rule_version;
  std::vector<StructuredError> errors;
};

struct AdapterReceipt {
  std::string product_key;
  std::string source_scope_id;
  std::string adapter_id;
  std::string adapter_code_version;
  std::string rule_id;
  std::string rule_version;
  std::vector<std::string> native_ids;      // sorted, unique
  std::vector<std::string> content_hashes;  // sorted, unique
  std::vector<std::string> changed_paths;   // sorted, unique
  std::vector<StructuredError> errors;
  std::uint64_t artifact_count = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t failed = 0;
  std::uint64_t unknown = 0;
  std::uint64_t missing_attachments = 0;
  // Conversations the scan's index build found nothing in to search (only
  // tool calls or thinking, an empty prompt): in the library, but no search
  // finds them, so they are not counted as succeeded.
  std::uint64_t skipped = 0;
  std::map<std::string, std::uint64_t> tally;
};

// a + b, stopping at the largest u64.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return (a > UINT64_MAX - b) ? UINT64_MAX : a + b;
}

AdapterReceipt new_adapter_receipt(std::string_view product_key, std::string_view source_scope_id,
                                   const AdapterRuleIdentity& rule);
void record_adapter_receipt_session(AdapterReceipt& receipt, std::string native_id, std::string content_hash);
void add_adapter_receipt_tally(AdapterReceipt& receipt, std::string key, std::uint64_t count);

}  // namespace quendrel
