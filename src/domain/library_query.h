// The library's queries and answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/json_read.h"
#include "domain/json_write.h"
#include "domain/session.h"

namespace quendrel {

struct SessionListQuery {
  std::uint64_t offset = 0;
  std::uint64_t limit = 30;
  std::optional<std::vector<std::string>> source_product_ids;
  std::optional<std::vector<std::string>> working_directories;
  std::optional<std::uint64_t> updated_until;
  bool favorite_only = false;
  bool operator==(const SessionListQuery&) const = default;
};
// Reads the query as the page sends it. Either filter list may hold at
// most kMaxSessionListFilterTexts texts; a longer one is refused as an
// invalid length before its texts are read.
ReadResult<SessionListQuery> read_session_list_query(const JsonValue& value);
// A list names products and working directories of the library, which has
// far fewer; the session list is read on the event loop's thread, and a list
// of a hundred thousand values would hold it (and the app's end) for a
// noticeable time.
inline constexpr std::size_t kMaxSessionListFilterTexts = 10000;

struct SearchQuery {
  std::string text;
  std::uint64_t offset = 0;
  std::uint64_t limit = 40;
  bool operator==(const SearchQuery&) const = default;
};
ReadResult<SearchQuery> read_search_query(const JsonValue& value);

template <class T>
struct PagedList {
  std::vector<T> items;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  bool operator==(const PagedList&) const = default;
};

template <class T>
void write_json(JsonWriter& out, const PagedList<T>& page) {
  out.begin_object();
  out.key("items");
  write_json(out, page.items);
  out.key("offset");
  out.u64(page.offset);
  out.key("limit");
  out.u64(page.limit);
  out.key("total");
  out.u64(page.total);
  out.end_object();
}

struct SessionSummary {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> working_directory;
  std::string source_product_id;
  std::string source_product_name;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::uint64_t> message_count;
  std::optional<std::uint64_t> attachment_count;
  bool is_favorite = false;
  bool operator==(const SessionSummary&) const = default;
};

struct SearchHit {
  std::string session_id;
  std::string message_id;
  std::uint64_t sequence = 0;
  MessageRole role = MessageRole::User;
  std::string body;
  std::optional<std::string> question;
  std::optional<std::uint64_t> created_at;
  std::optional<std::string> session_title;
  std::optional<std::string> working_directory;
  std::string source_product_id;
  std::string source_product_name;
  bool operator==(const SearchHit&) const = default;
};

struct WorkingDirectoryCount {
  std::string working_directory;
  std::uint64_t session_count = 0;
  bool operator==(const WorkingDirectoryCount&) const = default;
};

// Product id to session count, keys in byte order.
using ProductSessionCounts = std::map<std::string, std::uint64_t>;

struct SidebarRecentAgent {
  std::string product_id;
  std::string product_name;
  std::uint64_t session_count = 0;
  std::optional<std::uint64_t> last_active_at;
  bool operator==(const SidebarRecentAgent&) const = default;
};

struct SidebarRecentDirectory {
  std::string working_directory;
  std::uint64_t session_count = 0;
  std::optional<std::uint64_t> last_active_at;
  bool operator==(const SidebarRecentDirectory&) const = default;
};

struct SidebarRecentFilters {
  std::vector<SidebarRecentAgent> agents;
  std::vector<SidebarRecentDirectory> directories;
  bool operator==(const SidebarRecentFilters&) const = default;
};

struct SessionView {
  Session session;
  SessionObservation observation;
  bool operator==(const SessionView&) const = default;
};

void write_json(JsonWriter& out, const SessionSummary& summary);
// A generous guess of the view's written size (see the observation's).
std::size_t json_text_size_hint(const SessionView& view);
void write_json(JsonWriter& out, const SearchHit& hit);
void write_json(JsonWriter& out, const WorkingDirectoryCount& count);
void write_json(JsonWriter& out, const ProductSessionCounts& counts);
void write_json(JsonWriter& out, const SidebarRecentAgent& agent);
void write_json(JsonWriter& out, const SidebarRecentDirectory& directory);
void write_json(JsonWriter& out, const SidebarRecentFilters& filters);
void write_json(JsonWriter& out, const SessionView& view);

}  // namespace quendrel
