// Arbitrary search texts against a small library: the terms never hold white
// space, the statement is never broken by what the user typed (no query ever
// fails as a database error), and nothing crashes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/repository.h"
#include "infrastructure/sqlite/search_text.h"

using namespace quendrel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A small library in a temporary folder, removed when the fuzzer exits.
struct Library {
  std::filesystem::path dir;
  std::shared_ptr<SqliteRepository> repository;
  // Members are destroyed only after this body has run, so the repository is dropped by hand
  // first; otherwise it would still be held while its database files are deleted.
  ~Library() {
    repository.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::shared_ptr<SqliteRepository> make_library(const std::filesystem::path& dir) {
  {
    auto opened = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
    check(opened.has_value());
    auto repo = std::make_shared<SqliteRepository>(*opened);
    Session session;
    session.session_id = "session:fuzz";
    session.source_product = SourceProduct{"codex", "Codex"};
    check(repo->upsert_session(session).has_value());
    std::vector<MessageSegment> segments;
    // The bodies contain quotes, operator words, a column prefix, wildcards and non-ASCII bytes,
    // so a search text using the same characters can meet them in stored text too.
    const char* bodies[] = {
        "How do I \"quote\" a phrase AND NOT near(x y)?", "fn main() { println!(\"hi\"); }",
        "\xe6\x90\x9c\xe7\xb4\xa2\xe5\xbc\x95\xe6\x93\x8e col:value * ^start", "plain words here"};
    std::uint64_t sequence = 0;
    for (const char* body : bodies) {
      MessageSegment s;
      // The number sets the id, the order and the role: "m0" is from the user, "m1" from the
      // assistant, and so on in turn.
      s.message_id = "m" + std::to_string(sequence);
      s.sequence = sequence;
      s.role = sequence % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
      s.body = body;
      segments.push_back(s);
      ++sequence;
    }
    check(repo->replace_session_search_index(session, "rev", segments).has_value());
    return repo;
  }
}

SqliteRepository& library() {
  static Library instance;
  // True only on the first call. Later inputs search the same library, which works because the
  // fuzz target only reads from it.
  if (!instance.repository) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quendrel-fuzz-search-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    check(mkdtemp(pattern.data()) != nullptr);
    instance.dir = pattern;
    instance.repository = make_library(instance.dir);
  }
  return *instance.repository;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const auto& term : split_search_terms(text)) {
    check(!term.empty());
    for (std::size_t i = 0; i < term.size(); ++i) {
      const auto c = static_cast<unsigned char>(term[i]);
      // Covers the space and the ASCII controls from tab to carriage return. Bytes of multi-byte
      // UTF-8 characters are 0x80 or above and never match.
      check(!(c == ' ' || (c >= 0x09 && c <= 0x0D)));
    }
  }

  SearchQuery query;
  query.text = text;
  // The paging follows from the input's length, so a saved input replays the same query: 14 bytes
  // give offset 2 and limit 0.
  query.offset = size % 3;
  query.limit = size % 7;
  auto page = library().search_indexed_messages(query);
  if (!page) {
    const std::string& code = page.error().code;
    // Refusing a text for its length or its number of terms is allowed; any other code, such as a
    // database error from badly quoted terms, aborts.
    check(code == "storage.search_query_too_long" || code == "storage.search_query_has_too_many_terms");
    return 0;
  }
  check(page->items.size() <= page->limit);
  // This is the limit the search applied, not the one requested. The query asks for 0 to 6, so a
  // request for 0 must come back raised to at least 1.
  check(page->limit >= 1 && page->limit <= 100);
  return 0;
}
