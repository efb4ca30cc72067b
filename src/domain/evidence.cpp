/*
 * Turns evidence locators and references into JSON, back from JSON, and into diagnostic text. JSON
 * is produced in two ways, streamed to a JsonWriter or built as a JsonValue tree, and both take
 * the tag from the variant's index. The reader goes the other way and switches on the tag's
 * position in the same table. The tag table, the variant's alternatives and the switch cases
 * therefore have to keep one order. An archive member can hold another locator, so the writers,
 * the reader and the debug text all call themselves.
 */
#include "domain/evidence.h"

#include <array>

namespace quendrel {
namespace {

// Position 3 is "jsonl_line" because JsonlLine has index 3 in the variant. A new alternative needs
// its tag at the same position here.
constexpr std::array<std::string_view, 7> kLocatorTags = {
    "whole_artifact", "byte_range", "json_pointer", "jsonl_line", "sqlite_row", "archive_member", "opaque"};

// Joins several lambdas into one object with an overload for each alternative. std::visit then
// refuses to compile if an alternative has no handler.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the base types from the lambdas passed in, since their types cannot be written out by
// hand.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void write_evidence_locator_json(const EvidenceLocator& locator, JsonWriter& out) {
  out.begin_object();
  out.key("type");
  out.string(kLocatorTags[locator.value.index()]);
  std::visit(Overloaded{
                 [&](const WholeArtifact&) {},
                 [&](const ByteRange& r) {
                   out.key("offset");
                   out.u64(r.offset);
                   out.key("length");
                   out.u64(r.length);
                 },
                 [&](const JsonPointer& p) {
                   out.key("pointer");
                   out.string(p.pointer);
                 },
                 [&](const JsonlLine& l) {
                   out.key("line");
                   out.u64(l.line);
                 },
                 [&](const SqliteRow& r) {
                   out.key("table");
                   out.string(r.table);
                   out.key("row_id");
                   out.string(r.row_id);
                 },
                 [&](const ArchiveMember& m) {
                   out.key("member_path");
                   out.string(m.member_path);
                   out.key("nested");
                   // The key is already written, so a value has to follow in both branches; null
                   // stands for no nested locator.
                   if (m.nested) {
                     // The nested locator is a complete object with its own "type", to whatever
                     // depth the archives go.
                     write_evidence_locator_json(*m.nested, out);
                   } else {
                     out.null();
                   }
                 },
                 [&](const Opaque& o) {
                   out.key("locator_type");
                   out.string(o.locator_type);
                   out.key("value");
                   out.string(o.value);
                 },
             },
             locator.value);
  out.end_object();
}

void write_evidence_ref_json(const EvidenceRef& ref, JsonWriter& out) {
  out.begin_object();
  out.key("session_observation_id");
  out.string(ref.session_observation_id);
  out.key("source_artifact_id");
  out.string(ref.source_artifact_id);
  out.key("source_artifact_hash");
  out.string(ref.source_artifact_hash);
  out.key("locator");
  write_evidence_locator_json(ref.locator, out);
  out.end_object();
}

// Uses the same member names and order as write_evidence_locator_json. A field changed in one has
// to change in the other, and in the reader, or the two forms drift apart.
JsonValue evidence_locator_to_json_value(const EvidenceLocator& locator) {
  JsonObject o;
  o.set("type", JsonValue(kLocatorTags[locator.value.index()]));
  std::visit(Overloaded{
                 [&](const WholeArtifact&) {},
                 [&](const ByteRange& r) {
                   o.set("offset", JsonValue(r.offset));
                   o.set("length", JsonValue(r.length));
                 },
                 [&](const JsonPointer& p) { o.set("pointer", JsonValue(p.pointer)); },
                 [&](const JsonlLine& l) { o.set("line", JsonValue(l.line)); },
                 [&](const SqliteRow& r) {
                   o.set("table", JsonValue(r.table));
                   o.set("row_id", JsonValue(r.row_id));
                 },
                 [&](const ArchiveMember& m) {
                   o.set("member_path", JsonValue(m.member_path));
                   // With nothing nested a default JsonValue is set, so the member is present here
                   // just as it is in the streamed form.
                   o.set("nested", m.nested ? evidence_locator_to_json_value(*m.nested) : JsonValue());
                 },
                 [&](const Opaque& op) {
                   o.set("locator_type", JsonValue(op.locator_type));
                   o.set("value", JsonValue(op.value));
                 },
             },
             locator.value);
  return JsonValue(std::move(o));
}

JsonValue evidence_ref_to_json_value(const EvidenceRef& ref) {
  JsonObject o;
  o.set("session_observation_id", JsonValue(ref.session_observation_id));
  o.set("source_artifact_id", JsonValue(ref.source_artifact_id));
  o.set("source_artifact_hash", JsonValue(ref.source_artifact_hash));
  o.set("locator", evidence_locator_to_json_value(ref.locator));
  return JsonValue(std::move(o));
}

namespace {

// Reads the fields of one alternative from the members kept beside the tag.
template <class F>
ReadStatus read_variant_fields(std::string_view name, std::span<const std::string_view> fields,
                               const std::vector<JsonMember>& rest, F&& on_field,
                               std::initializer_list<std::size_t> required) {
  // The position of a name in `fields` is the index that on_field receives and that `required`
  // refers to.
  StructReader reader(name, fields);
  auto status = reader.read_members(rest, on_field);
  if (!status) return status;
  // What is absent is known only once the members have been read, so this comes last.
  // ArchiveMember passes {0}, which lets "nested" be left out.
  return reader.require_all(required);
}

}  // namespace

// Splits the tag from the other members, then fills the alternative that the tag selects. The
// cases leave their outcome in `status`, which is checked once after the switch.
ReadResult<EvidenceLocator> read_evidence_locator_json(const JsonValue& value) {
  if (!value.is_object()) return tl::unexpected(invalid_type(value, "internally tagged enum EvidenceLocator"));
  auto tagged = deserialize_tagged_map_value(value.as_object(), kLocatorTags);
  if (!tagged) return tl::unexpected(std::move(tagged.error()));
  const auto& rest = tagged->rest;
  EvidenceLocator out;
  ReadStatus status;
  switch (tagged->ordinal) {
    case 0:
      // There are no fields to read, so `status` keeps its initial success and the members beside
      // the tag are not looked at.
      out.value = WholeArtifact{};
      break;
    case 1: {
      // Index 0 sets the offset and index 1 the length. Reordering these names means changing the
      // choice in the lambda too.
      static constexpr std::array<std::string_view, 2> f = {"offset", "length"};
      ByteRange r;
      status = read_variant_fields(
          "ByteRange", f, rest,
          [&](std::size_t i, const JsonValue& v) -> ReadStatus {
            auto n = read_u64(v);
            if (!n) return tl::unexpected(n.error());
            (i == 0 ? r.offset : r.length) = *n;
            return {};
          },
          {0, 1});
      // Stored even if the read failed; the check after the switch then returns the error, so a
      // half-filled value does not get out.
      out.value = r;
      break;
    }
    case 2: {
      // With a single field the handler has no use for the index.
      static constexpr std::array<std::string_view, 1> f = {"pointer"};
      JsonPointer p;
      status = read_variant_fields(
          "JsonPointer", f, rest,
          [&](std::size_t, const JsonValue& v) -> ReadStatus {
            auto t = read_text(v);
            if (!t) return tl::unexpected(t.error());
            p.pointer = std::move(*t);
            return {};
          },
          {0});
      out.value = std::move(p);
      break;
    }
    case 3: {
      static constexpr std::array<std::string_view, 1> f = {"line"};
      JsonlLine l;
      status = read_variant_fields(
          "JsonlLine", f, rest,
          [&](std::size_t, const JsonValue& v) -> ReadStatus {
            auto n = read_u64(v);
            if (!n) return tl::unexpected(n.error());
            l.line = *n;
            return {};
          },
          {0});
      out.value = l;
      break;
    }
    case 4: {
      // Both fields are text, the row id included, so one handler reads them and the index picks
      // the target.
      static constexpr std::array<std::string_view, 2> f = {"table", "row_id"};
      SqliteRow r;
      status = read_variant_fields(
          "SqliteRow", f, rest,
          [&](std::size_t i, const JsonValue& v) -> ReadStatus {
            auto t = read_text(v);
            if (!t) return tl::unexpected(t.error());
            (i == 0 ? r.table : r.row_id) = std::move(*t);
            return {};
          },
          {0, 1});
      out.value = std::move(r);
      break;
    }
    case 5: {
      static constexpr std::array<std::string_view, 2> f = {"member_path", "nested"};
      ArchiveMember m;
      status = read_variant_fields(
          "ArchiveMember", f, rest,
          [&](std::size_t i, const JsonValue& v) -> ReadStatus {
            // The two fields have different types, so the path is finished here and what follows
            // deals with "nested" only.
            if (i == 0) {
              auto t = read_text(v);
              if (!t) return tl::unexpected(t.error());
              m.member_path = std::move(*t);
              return {};
            }
            // An explicit null leaves `nested` empty, the same result as leaving the member out,
            // since only field 0 is required.
            if (v.is_null()) return {};
            // Runs the whole reader again, so the inner locator needs a valid tag and its own
            // required fields. An error at any depth fails the outer locator as well.
            auto nested = read_evidence_locator_json(v);
            if (!nested) return tl::unexpected(nested.error());
            m.nested.emplace(std::move(*nested));
            return {};
          },
          {0});
      out.value = std::move(m);
      break;
    }
    // This is ordinal 6, "opaque", the last tag. A tag added to the table needs its own case
    // above, or its values would be read as Opaque.
    default: {
      static constexpr std::array<std::string_view, 2> f = {"locator_type", "value"};
      Opaque o;
      status = read_variant_fields(
          "Opaque", f, rest,
          [&](std::size_t i, const JsonValue& v) -> ReadStatus {
            auto t = read_text(v);
            if (!t) return tl::unexpected(t.error());
            (i == 0 ? o.locator_type : o.value) = std::move(*t);
            return {};
          },
          {0, 1});
      out.value = std::move(o);
      break;
    }
  }
  // The single exit for field errors from the cases above; `out` is returned only when this
  // passes.
  if (!status) return tl::unexpected(std::move(status.error()));
  return out;
}

ReadResult<EvidenceRef> read_evidence_ref_json(const JsonValue& value) {
  // The handler relies on this order: index 3 is the locator, and indexes 0 to 2 are plain texts.
  static constexpr std::array<std::string_view, 4> fields = {"session_observation_id", "source_artifact_id",
                                                             "source_artifact_hash", "locator"};
  StructReader reader("EvidenceRef", fields);
  EvidenceRef out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    if (i == 3) {
      auto locator = read_evidence_locator_json(v);
      if (!locator) return tl::unexpected(locator.error());
      out.locator = std::move(*locator);
      return {};
    }
    // The chained choice below picks the target by index: 0 is the observation id, 1 the artifact
    // id, and what remains is the hash.
    auto t = read_text(v);
    if (!t) return tl::unexpected(t.error());
    (i == 0 ? out.session_observation_id : i == 1 ? out.source_artifact_id : out.source_artifact_hash) =
        std::move(*t);
    return {};
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // A default EvidenceLocator is a WholeArtifact, so without this check a reference with no
  // locator would pass as pointing at the whole artifact.
  if (auto req = reader.require_all({0, 1, 2, 3}); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

ReadResult<OptionalBox<EvidenceRef>> read_optional_evidence_ref_json(const JsonValue& value) {
  // Null is a successful read with an empty box, while a malformed reference is an error, so
  // callers can tell the two apart.
  if (value.is_null()) return OptionalBox<EvidenceRef>();
  auto ref = read_evidence_ref_json(value);
  if (!ref) return tl::unexpected(std::move(ref.error()));
  return OptionalBox<EvidenceRef>(std::move(*ref));
}

std::string evidence_debug_text(const EvidenceLocator& locator) {
  return std::visit(
      Overloaded{
          [](const WholeArtifact&) -> std::string { return "WholeArtifact"; },
          [](const ByteRange& r) -> std::string {
            return "ByteRange { offset: " + std::to_string(r.offset) + ", length: " + std::to_string(r.length) +
                   " }";
          },
          [](const JsonPointer& p) -> std::string { return "JsonPointer { pointer: \"" + p.pointer + "\" }"; },
          [](const JsonlLine& l) -> std::string { return "JsonlLine { line: " + std::to_string(l.line) + " }"; },
          [](const SqliteRow& r) -> std::string {
            return "SqliteRow { table: \"" + r.table + "\", row_id: \"" + r.row_id + "\" }";
          },
          [](const ArchiveMember& m) -> std::string {
            // A nested locator prints its own text in place, with no wrapper around it; an empty
            // one prints None.
            return "ArchiveMember { member_path: \"" + m.member_path +
                   "\", nested: " + (m.nested ? evidence_debug_text(*m.nested) : std::string("None")) + " }";
          },
          [](const Opaque& o) -> std::string {
            return "Opaque { locator_type: \"" + o.locator_type + "\", value: \"" + o.value + "\" }";
          },
      },
      locator.value);
}

std::string evidence_debug_text(const EvidenceRef& ref) {
  return "EvidenceRef { session_observation_id: \"" + ref.session_observation_id + "\", source_artifact_id: \"" +
         ref.source_artifact_id + "\", source_artifact_hash: \"" + ref.source_artifact_hash +
         "\", locator: " + evidence_debug_text(ref.locator) + " }";
}

}  // namespace quendrel
