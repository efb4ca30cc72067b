// Filter lists of a hundred thousand values: SQLite looks a numbered
// placeholder up among those before it as it compiles a statement, so such a
// list written as ?1, ?2, ... took most of a minute; plain placeholders take
// time in proportion to the list. The page is the one a short list of the
// same products and directories gives.
#include <chrono>

#include "storage_test_support.h"

namespace quendrel {
namespace {

using testing::make_session;

class SessionPageLongFilters : public testing::StorageFixture {
 protected:
  void add(const std::string& id, const std::string& product, const std::string& directory,
           std::int64_t time) {
    Session s = make_session(id, product);
    s.working_directory = directory;
    ASSERT_TRUE(repo().upsert_session(s));
    exec("UPDATE idx.sessions SET created_at_ms = " + std::to_string(time) + " WHERE session_id = '" + id +
         "'");
  }
};

// `count` values that name nothing, with `named` at the start, the middle and the end.
std::vector<std::string> long_list(std::string_view prefix, std::size_t count,
                                   const std::vector<std::string>& named) {
  std::vector<std::string> values;
  values.reserve(count);
  for (std::size_t i = 0; values.size() < count; ++i) {
    const std::size_t at = values.size();
    if (at == 0 || at == count / 2 || at == count - 1) {
      for (const auto& value : named) values.push_back(value);
    }
    values.push_back(std::string(prefix) + std::to_string(i));
  }
  return values;
}

TEST_F(SessionPageLongFilters, ListsOfAHundredThousandValuesPageAsTheirShortForm) {
  const char* kProducts[] = {"codex", "claude_code", "antigravity"};
  const char* kDirectories[] = {"/a", "/b", "/c", "/d"};
  for (int i = 0; i < 60; ++i) {
    add("s:" + std::to_string(100 + i), kProducts[i % 3], kDirectories[i % 4], i % 7);
  }
  SessionListQuery short_form;
  short_form.limit = 100;
  short_form.source_product_ids = std::vector<std::string>{"codex", "antigravity"};
  short_form.working_directories = std::vector<std::string>{"/b", "/c"};
  short_form.updated_until = 5;
  const auto expected = repo().list_session_page(short_form);
  ASSERT_TRUE(expected.has_value());
  ASSERT_GT(expected->total, 5u);

  SessionListQuery long_form = short_form;
  long_form.source_product_ids = long_list("product-", 100'000, {"codex", "antigravity"});
  long_form.working_directories = long_list("/nowhere/", 100'000, {"/b", "/c"});
  for (const bool favourites : {false, true}) {
    SCOPED_TRACE(favourites ? "favourites" : "all sessions");
    long_form.favorite_only = favourites;
    short_form.favorite_only = favourites;
    if (favourites) {
      for (int i = 0; i < 60; i += 2)
        ASSERT_TRUE(repo().set_favorite_flag("s:" + std::to_string(100 + i), true));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto page = repo().list_session_page(long_form);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(page.has_value()) << page.error().code;
    const auto want = repo().list_session_page(short_form);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(page->total, want->total);
    std::vector<std::string> got_ids;
    std::vector<std::string> want_ids;
    for (const auto& item : page->items) got_ids.push_back(item.session_id);
    for (const auto& item : want->items) want_ids.push_back(item.session_id);
    EXPECT_EQ(got_ids, want_ids);
    // Generous for a busy machine under the sanitizers (25 s seen there);
    // the list written with numbered placeholders took one to two minutes
    // even without them.
    EXPECT_LT(took, std::chrono::seconds(45));
  }
}

}  // namespace
}  // namespace quendrel
