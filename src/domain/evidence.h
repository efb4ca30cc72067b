// Evidence references: where in a source artifact a derived item came from.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "domain/json_read.h"
#include "domain/json_value.h"
#include "domain/json_write.h"
#include "domain/optional_box.h"

namespace quendrel {

// Declared early because the types form a cycle: ArchiveMember boxes an EvidenceLocator, whose
// variant in turn holds an ArchiveMember.
struct EvidenceLocator;

// Has no data; being the chosen alternative says everything, and the JSON form is the tag alone.
struct WholeArtifact {
  bool operator==(const WholeArtifact&) const = default;
};
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};
struct JsonPointer {
  std::string pointer;
  bool operator==(const JsonPointer&) const = default;
};
struct JsonlLine {
  std::uint64_t line = 0;
  bool operator==(const JsonlLine&) const = default;
};
struct SqliteRow {
  std::string table;
  // Kept as text, and written and read as a JSON string, not as a number.
  std::string row_id;
  bool operator==(const SqliteRow&) const = default;
};
struct ArchiveMember {
  std::string member_path;
  // A place inside that member. It is boxed because a type cannot contain itself by value, and it
  // may be another ArchiveMember, for an archive within an archive.
  OptionalBox<EvidenceLocator> nested;
  // Only declared here, as comparing `nested` needs the complete EvidenceLocator; the body follows
  // that type.
  bool operator==(const ArchiveMember&) const;
};
struct Opaque {
  std::string locator_type;
  std::string value;
  bool operator==(const Opaque&) const = default;
};

// Alternatives in declaration order; the tag of each is its "type" text.
struct EvidenceLocator {
  // The first alternative is the default, so a new EvidenceLocator is a WholeArtifact until a
  // value is set.
  std::variant<WholeArtifact, ByteRange, JsonPointer, JsonlLine, SqliteRow, ArchiveMember, Opaque> value;

  static EvidenceLocator jsonl_line(std::uint64_t line) { return EvidenceLocator{JsonlLine{line}}; }
  bool operator==(const EvidenceLocator&) const = default;
};

inline bool ArchiveMember::operator==(const ArchiveMember& other) const {
  return member_path == other.member_path && nested == other.nested;
}

struct EvidenceRef {
  std::string session_observation_id;
  std::string source_artifact_id;
  std::string source_artifact_hash;
  EvidenceLocator locator;
  bool operator==(const EvidenceRef&) const = default;
};

void write_evidence_locator_json(const EvidenceLocator& locator, JsonWriter& out);
void write_evidence_ref_json(const EvidenceRef& ref, JsonWriter& out);
// These take the writer first, the argument order that the write_json overloads of the export
// records also use.
inline void write_json(JsonWriter& out, const EvidenceLocator& locator) { write_evidence_locator_json(locator, out); }
inline void write_json(JsonWriter& out, const EvidenceRef& ref) { write_evidence_ref_json(ref, out); }

JsonValue evidence_locator_to_json_value(const EvidenceLocator& locator);
JsonValue evidence_ref_to_json_value(const EvidenceRef& ref);

ReadResult<EvidenceLocator> read_evidence_locator_json(const JsonValue& value);
ReadResult<EvidenceRef> read_evidence_ref_json(const JsonValue& value);
// Accepts null as an empty box, where read_evidence_ref_json needs a full reference.
ReadResult<OptionalBox<EvidenceRef>> read_optional_evidence_ref_json(const JsonValue& value);

// Diagnostic text: the record or alternative name with its fields in order.
std::string evidence_debug_text(const EvidenceRef& ref);
std::string evidence_debug_text(const EvidenceLocator& locator);

}  // namespace quendrel
