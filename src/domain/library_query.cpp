/*
 * Reads the list and search queries from JSON values and writes the library's answer records as
 * JSON objects. Each reader lists its member names in a table and stores each value by its
 * position there, so table and switch must agree. Each writer opens an object, follows every key
 * with one value, and closes it. Nested records go through the same JsonWriter, which keeps commas
 * and nesting right across all levels.
 */
#include "domain/library_query.h"

#include "domain/try.h"

namespace quendrel {
namespace {

// The limit is checked on the element count alone, before read_text_list sees an element: 10000
// entries pass, 10001 are refused. A value that is not an array skips the check and goes straight
// to read_optional.
ReadResult<std::optional<std::vector<std::string>>> read_filter_list(const JsonValue& v) {
  if (v.is_array() && v.as_array().size() > kMaxSessionListFilterTexts) {
    return tl::unexpected(
        invalid_length(v.as_array().size(),
                       "a sequence of at most " + std::to_string(kMaxSessionListFilterTexts) + " texts"));
  }
  return read_optional<std::vector<std::string>>(v, read_text_list);
}

}  // namespace

ReadResult<SessionListQuery> read_session_list_query(const JsonValue& value) {
  // The switch below works by position in this table, so "offset" is case 0 and "updated_until"
  // case 4. Moving a name means moving its case, and a seventh name without its own case would
  // land in favorite_only.
  static constexpr std::array<std::string_view, 6> fields = {
      "offset", "limit", "source_product_ids", "working_directories", "updated_until", "favorite_only"};
  StructReader reader("SessionListQuery", fields);
  // A member the callback is not called for keeps its initial value, such as limit 30, since
  // nothing after the read demands that any member was given.
  SessionListQuery out;
  QUENDREL_TRY(reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    switch (i) {
      case 0: QUENDREL_TRY_ASSIGN(out.offset, read_u64(v)); break;
      case 1: QUENDREL_TRY_ASSIGN(out.limit, read_u64(v)); break;
      case 2: QUENDREL_TRY_ASSIGN(out.source_product_ids, read_filter_list(v)); break;
      case 3: QUENDREL_TRY_ASSIGN(out.working_directories, read_filter_list(v)); break;
      case 4: QUENDREL_TRY_ASSIGN(out.updated_until, read_optional<std::uint64_t>(v, read_u64)); break;
      default: QUENDREL_TRY_ASSIGN(out.favorite_only, read_bool(v)); break;
    }
    return {};
  }));
  return out;
}

ReadResult<SearchQuery> read_search_query(const JsonValue& value) {
  static constexpr std::array<std::string_view, 3> fields = {"text", "offset", "limit"};
  StructReader reader("SearchQuery", fields);
  // As in the list query, untouched members keep their initial values: empty text, offset 0, limit
  // 40.
  SearchQuery out;
  QUENDREL_TRY(reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    switch (i) {
      case 0: QUENDREL_TRY_ASSIGN(out.text, read_text(v)); break;
      case 1: QUENDREL_TRY_ASSIGN(out.offset, read_u64(v)); break;
      default: QUENDREL_TRY_ASSIGN(out.limit, read_u64(v)); break;
    }
    return {};
  }));
  return out;
}

// All ten members are written whatever the summary holds, so a reader can count on each name being
// there and needs to test only for null.
void write_json(JsonWriter& out, const SessionSummary& s) {
  out.begin_object();
  out.key("session_id");
  out.string(s.session_id);
  out.key("title");
  out.optional_string(s.title);
  out.key("working_directory");
  out.optional_string(s.working_directory);
  out.key("source_product_id");
  out.string(s.source_product_id);
  out.key("source_product_name");
  out.string(s.source_product_name);
  out.key("created_at");
  out.optional_u64(s.created_at);
  out.key("updated_at");
  out.optional_u64(s.updated_at);
  out.key("message_count");
  out.optional_u64(s.message_count);
  out.key("attachment_count");
  out.optional_u64(s.attachment_count);
  out.key("is_favorite");
  out.boolean(s.is_favorite);
  out.end_object();
}

void write_json(JsonWriter& out, const SearchHit& h) {
  out.begin_object();
  out.key("session_id");
  out.string(h.session_id);
  out.key("message_id");
  out.string(h.message_id);
  out.key("sequence");
  out.u64(h.sequence);
  out.key("role");
  // Written as the text from enum_text, not as the enumerator's number.
  out.enumeration(h.role);
  out.key("body");
  out.string(h.body);
  out.key("question");
  out.optional_string(h.question);
  out.key("created_at");
  out.optional_u64(h.created_at);
  out.key("session_title");
  out.optional_string(h.session_title);
  out.key("working_directory");
  out.optional_string(h.working_directory);
  out.key("source_product_id");
  out.string(h.source_product_id);
  out.key("source_product_name");
  out.string(h.source_product_name);
  out.end_object();
}

void write_json(JsonWriter& out, const WorkingDirectoryCount& c) {
  out.begin_object();
  out.key("working_directory");
  out.string(c.working_directory);
  out.key("session_count");
  out.u64(c.session_count);
  out.end_object();
}

void write_json(JsonWriter& out, const ProductSessionCounts& counts) {
  out.begin_object();
  // The product ids themselves become the member names, so the members vary with the data: two
  // products give {"a":2,"b":1}, and an empty map gives {}.
  for (const auto& [product, count] : counts) {
    out.key(product);
    out.u64(count);
  }
  out.end_object();
}

void write_json(JsonWriter& out, const SidebarRecentAgent& a) {
  out.begin_object();
  out.key("product_id");
  out.string(a.product_id);
  out.key("product_name");
  out.string(a.product_name);
  out.key("session_count");
  out.u64(a.session_count);
  out.key("last_active_at");
  out.optional_u64(a.last_active_at);
  out.end_object();
}

void write_json(JsonWriter& out, const SidebarRecentDirectory& d) {
  out.begin_object();
  out.key("working_directory");
  out.string(d.working_directory);
  out.key("session_count");
  out.u64(d.session_count);
  out.key("last_active_at");
  out.optional_u64(d.last_active_at);
  out.end_object();
}

void write_json(JsonWriter& out, const SidebarRecentFilters& f) {
  out.begin_object();
  out.key("agents");
  // Resolves to the vector template, which opens the array and calls the SidebarRecentAgent
  // overload for each item.
  write_json(out, f.agents);
  out.key("directories");
  write_json(out, f.directories);
  out.end_object();
}

// record_to_json_text finds this overload through its requires test and reserves that many bytes
// up front. The 4096 is room on top of the observation's own hint. A guess that is too low costs a
// reallocation, not correctness, as the string still grows.
std::size_t json_text_size_hint(const SessionView& v) {
  return 4096 + json_text_size_hint(v.observation);
}

void write_json(JsonWriter& out, const SessionView& v) {
  out.begin_object();
  out.key("session");
  write_json(out, v.session);
  out.key("observation");
  write_json(out, v.observation);
  out.end_object();
}

}  // namespace quendrel
