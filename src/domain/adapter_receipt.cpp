/*
 * Starts a receipt from a rule's identity, then adds sessions and named counts to it in place. The
 * order of the calls does not change those lists or totals.
 */
#include "domain/adapter_receipt.h"

#include "domain/identifiers.h"

namespace quendrel {

AdapterReceipt new_adapter_receipt(std::string_view product_key, std::string_view source_scope_id,
                                   const AdapterRuleIdentity& rule) {
  AdapterReceipt r;
  r.product_key = std::string(product_key);
  r.source_scope_id = std::string(source_scope_id);
  r.adapter_id = rule.adapter_id;
  r.adapter_code_version = rule.adapter_code_version;
  r.rule_id = rule.rule_id;
  r.rule_version = rule.rule_version;
  r.errors = rule.errors;
  return r;
}

void record_adapter_receipt_session(AdapterReceipt& receipt, std::string native_id, std::string content_hash) {
  // Recording a value twice keeps one entry. The two lists are sorted separately, so equal
  // positions do not belong to the same session.
  insert_sorted_unique(receipt.native_ids, std::move(native_id));
  insert_sorted_unique(receipt.content_hashes, std::move(content_hash));
}

void add_adapter_receipt_tally(AdapterReceipt& receipt, std::string key, std::uint64_t count) {
  auto [it, inserted] = receipt.tally.try_emplace(std::move(key), count);
  // try_emplace leaves an existing count alone, so it is added here: 3 and then 4 gives 7.
  if (!inserted) it->second = saturating_add(it->second, count);
}

}  // namespace quendrel
