/*
 * Turns a supported product into the fixed identity a scan starts from: its location, adapter key
 * and catalogue ids. Nothing here touches the disk.
 */
#include "application/detection_candidates.h"

#include "domain/identifiers.h"
#include "infrastructure/adapter_runtime/adapter_contract.h"

namespace quendrel {

DetectionCandidate product_source_descriptor(SupportedProduct product) {
  DetectionCandidate c;
  c.product = product;
  c.location.source_location_id = std::string(default_source_location_id(product));
  c.location.product_id = std::string(product_id(product));
  c.location.product_name = std::string(display_name(product));
  c.location.kind = SourceLocationKind::InstalledApplication;
  // The space also ends the last hex escape; a hex digit there would be read as part of it.
  c.location.display_name = std::string(display_name(product)) + " \xE6\x9C\xAC\xE5\x9C\xB0 Sessions";
  return c;
}

SourceProduct product_name_pair(SupportedProduct product) { return source_product(product); }

std::string_view product_adapter_key(SupportedProduct product) { return adapter_identity(product).adapter_id; }

std::string catalogued_artifact_id(SupportedProduct product, std::string_view relative_path) {
  // Adapter key and location id are digested too, so equal relative paths under two products give
  // different inputs.
  return "artifact:" + stable_digest({product_adapter_key(product), "location_artifact_path",
                                      default_source_location_id(product), relative_path});
}

}  // namespace quendrel
