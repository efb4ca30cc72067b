/*
 * Checks the pages, counts and filter groups a repository returns over two SQLite databases, one
 * of favourites and one, attached as idx, of sessions. The fixture fills them through the
 * repository and then sets the time columns by SQL, so that ties, missing times and negative times
 * can be arranged at will. Expected lists are written out by hand, computed in C++, or read with
 * plain SQL that is kept off the indexes, and are compared with what the repository pages give.
 * Some tests also capture the statements a call runs and read their query plans, to check how
 * SQLite finds the rows and not just which rows come back.
 */
#include <algorithm>
#include <functional>

#include "storage_test_support.h"

namespace quendrel {
namespace {

using testing::make_session;
using testing::RawDatabase;

class SessionQueryStoreTest : public testing::StorageFixture {
 protected:
  // Stores the session through the repository, then overwrites both time columns in SQL, so a test
  // can pick exact, negative or missing times. The id is written into that statement as text and
  // must hold no single quote; product and directory go through the repository and may. An ASSERT
  // that fails here leaves only this helper, and the calling test runs on.
  void add(std::string id, std::string product, std::optional<std::int64_t> created,
           std::optional<std::int64_t> updated, std::optional<std::string> directory = {},
           std::string product_name = "") {
    Session s = make_session(std::move(id), product);
    if (!product_name.empty()) s.source_product.display_name = product_name;
    s.working_directory = std::move(directory);
    ASSERT_TRUE(repo().upsert_session(s));
    // Stored times may be negative or NULL, which no writer produces.
    const auto sql_value = [](const std::optional<std::int64_t>& v) {
      return v ? std::to_string(*v) : "NULL";
    };
    // The id argument was moved into the session above, so it has to be read back from
    // s.session_id here.
    exec("UPDATE idx.sessions SET created_at_ms = " + sql_value(created) +
         ", source_updated_at_ms = " + sql_value(updated) + " WHERE session_id = '" + s.session_id + "'");
  }
  // A library with runs of equal activity times, sessions without a time or
  // with a negative one, two products, three directories and favourites
  // sharing their times; inserted out of id order.
  void add_tied_library(int count) {
    // Favourite times come from this clock, which is moved before each flag is set.
    auto clock = testing::FixedClock::at_ms(0);
    const char* kProducts[] = {"codex", "claude"};
    const char* kDirectories[] = {"/a", "/b", "/c"};
    for (int i = 0; i < count; ++i) {
      // 37 shares no factor with the counts used (40, 130, 230), so k takes each value below count
      // once, in scattered order: with 40 it runs 0, 37, 34 and so on. A count divisible by 37
      // would repeat ids.
      const int k = (i * 37) % count;
      const std::string id = "s:" + std::to_string(1000 + k);
      // Created times fall in -2 to 10 and updated times in 0 to 8, so many sessions tie. A k
      // divisible by 3 has no updated time and falls back to the created one; a k divisible by 15
      // has neither.
      add(id, kProducts[k % 2], k % 5 == 0 ? std::nullopt : std::optional<std::int64_t>((k * 7) % 13 - 2),
          k % 3 == 0 ? std::nullopt : std::optional<std::int64_t>((k * 11) % 9),
          k % 7 == 0 ? std::nullopt : std::optional<std::string>(kDirectories[k % 3]));
      // A multiple of 4 is even, so every favourite here is a codex session. Their times k % 6 + 1
      // can only be 1, 3 or 5, which leaves long ties for the id to settle.
      if (k % 4 == 0) {
        testing::FixedClock::set_ms(k % 6 + 1);
        ASSERT_TRUE(repo().set_favorite_flag(id, true));
      }
    }
  }
  // The SQL of every statement the connections start while `body` runs,
  // bound values written in; not the read transaction a count and its page
  // share.
  std::vector<std::string> statements_run(const std::function<void()>& body) {
    // The trace is taken after the body has run and holds full SQL with its values in place, so
    // plan_of can run a captured statement again without binding anything.
    testing::StatementTrace trace(*database_);
    body();
    std::vector<std::string> statements = trace.take();
    std::erase_if(statements, [](const std::string& sql) {
      return sql.rfind("BEGIN", 0) == 0 || sql == "COMMIT" || sql == "ROLLBACK";
    });
    return statements;
  }
  // The query plan's lines, joined.
  std::string plan_of(const std::string& sql) {
    // Each row reads id, parent, an unused column and the detail, joined by bars. Three searches
    // step past the first three: for "3|0|0|SCAN favorites" the start moves to 2, 4 and then 6,
    // where the detail begins. Every detail ends in a newline, which lets tests match whole lines.
    std::string plan;
    for (const auto& row : rows("EXPLAIN QUERY PLAN " + sql)) {
      std::size_t detail = 0;
      for (int column = 0; column < 3; ++column) detail = row.find('|', detail) + 1;
      plan += row.substr(detail) + "\n";
    }
    return plan;
  }
  // Ids of one page in page order. ASSERT needs a function returning void, so a failed read is
  // recorded with EXPECT and gives an empty list.
  std::vector<std::string> ids(const SessionListQuery& query) {
    std::vector<std::string> out;
    auto page = repo().list_session_page(query);
    EXPECT_TRUE(page.has_value());
    if (page) {
      for (const auto& item : page->items) out.push_back(item.session_id);
    }
    return out;
  }
};

// Activity is the updated time, else the created time, else 0; later activity comes first and
// equal activity goes by ascending id. Here that gives 100, 70, 50, 50, 0 and -5.
TEST_F(SessionQueryStoreTest, OrderFollowsActivityTimeThenId) {
  add("s:b", "codex", 1, 50);
  add("s:a", "codex", 1, 50);             // same activity: id order
  add("s:c", "codex", 70, std::nullopt);  // falls back to created
  add("s:none", "codex", std::nullopt, std::nullopt);
  add("s:neg", "codex", -5, std::nullopt);  // sorts by -5, after the timeless
  add("s:new", "codex", 1, 100);
  SessionListQuery query;
  query.limit = 100;
  EXPECT_EQ(ids(query), (std::vector<std::string>{"s:new", "s:c", "s:a", "s:b", "s:none", "s:neg"}));

  auto page = repo().list_session_page(query).value();
  EXPECT_EQ(page.total, 6u);
  // The stored -5 still decides the position, but a negative time is reported as no time.
  const auto& neg = page.items.back();
  EXPECT_EQ(neg.created_at, std::nullopt);
  EXPECT_EQ(neg.updated_at, std::nullopt);
  EXPECT_EQ(page.items[1].created_at, 70u);
  EXPECT_EQ(page.items[1].updated_at, std::nullopt);  // from source_updated_at_ms alone
  EXPECT_EQ(page.items[0].message_count, std::nullopt);
  EXPECT_EQ(page.items[0].source_product_name, "Codex");
}

// Products, directories and the time bound are combined with AND, while the values within one list
// are alternatives. An absent list and an empty one both leave the field unfiltered.
TEST_F(SessionQueryStoreTest, FiltersBindTheirValuesInOrder) {
  add("s:1", "codex", 10, std::nullopt, "/a");
  add("s:2", "claude", 20, std::nullopt, "/a");
  add("s:3", "codex", 30, std::nullopt, "/b");
  add("s:4", "gemini", 40, std::nullopt, "/a");
  add("s:5", "codex", std::nullopt, std::nullopt, "/a");  // time 0 passes every bound
  add("s:quote", "co'dex", 15, std::nullopt, "/a' OR '1'='1");

  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> products;
    std::optional<std::vector<std::string>> directories;
    std::optional<std::uint64_t> until;
    std::vector<std::string> expected;
  };
  // In the third case s:3 falls out by directory, s:4 and s:quote by product, and s:2, s:1 and s:5
  // stay with activities 20, 10 and 0. The largest unsigned bound must keep everything: turned
  // into a signed number it would become -1 and drop all six, whose activities are 0 or more.
  const Case kCases[] = {
      {"no filter", {}, {}, {}, {"s:4", "s:3", "s:2", "s:quote", "s:1", "s:5"}},
      {"empty lists filter nothing",
       std::vector<std::string>{},
       std::vector<std::string>{},
       {},
       {"s:4", "s:3", "s:2", "s:quote", "s:1", "s:5"}},
      {"two products, one directory, a bound",
       std::vector<std::string>{"codex", "claude"},
       std::vector<std::string>{"/a"},
       20,
       {"s:2", "s:1", "s:5"}},
      {"bound is inclusive", {}, {}, 30, {"s:3", "s:2", "s:quote", "s:1", "s:5"}},
      {"bound above the signed range",
       {},
       {},
       18446744073709551615ULL,
       {"s:4", "s:3", "s:2", "s:quote", "s:1", "s:5"}},
      {"quotes are values, not SQL",
       std::vector<std::string>{"co'dex"},
       std::vector<std::string>{"/a' OR '1'='1"},
       {},
       {"s:quote"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SessionListQuery query;
    query.limit = 100;
    query.source_product_ids = c.products;
    query.working_directories = c.directories;
    query.updated_until = c.until;
    EXPECT_EQ(ids(query), c.expected);
    // The limit exceeds the six sessions, so the total and the page length must agree.
    EXPECT_EQ(repo().list_session_page(query).value().total, c.expected.size());
  }
}

TEST_F(SessionQueryStoreTest, LimitsAreClampedAndOffsetReportedAsAsked) {
  // Session i has activity i + 1, so the newest is s:1119 and ids fall by one per place in the
  // list.
  for (int i = 0; i < 120; ++i) add("s:" + std::to_string(1000 + i), "codex", i + 1, std::nullopt);
  struct Case {
    std::uint64_t offset;
    std::uint64_t limit;
    std::uint64_t reported_limit;
    std::size_t items;
    const char* first;
  };
  // A limit of 0 is raised to 1 and 500 is lowered to 100, and the page reports the limit it used.
  // Offset 110 of 120 leaves ten items, the first with activity 10, which is s:1009. An offset far
  // past the end gives an empty page that still reports the full total and the offset asked for.
  constexpr Case kCases[] = {
      {0, 0, 1, 1, "s:1119"},
      {0, 500, 100, 100, "s:1119"},
      {110, 30, 30, 10, "s:1009"},
      {18446744073709551615ULL, 10, 10, 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset);
    SessionListQuery query;
    query.offset = c.offset;
    query.limit = c.limit;
    auto page = repo().list_session_page(query).value();
    EXPECT_EQ(page.offset, c.offset);
    EXPECT_EQ(page.limit, c.reported_limit);
    EXPECT_EQ(page.total, 120u);
    // This must stop the test on a mismatch, since front() below needs a page that is not empty.
    ASSERT_EQ(page.items.size(), c.items);
    if (c.first) {
      EXPECT_EQ(page.items.front().session_id, c.first);
    }
  }
}

// Every page, from both ends of the list and across runs of equal keys,
// holds exactly the rows of the plain ordering cut at offset and limit.
TEST_F(SessionQueryStoreTest, EveryPageMatchesThePlainOrdering) {
  // What the test remembers of each stored session, enough to work out filters and order without
  // SQL.
  struct Row {
    std::string id;
    std::string product;
    std::int64_t activity;
    std::optional<std::int64_t> favorited;
  };
  // This local name hides the fixture's rows() for the rest of the test.
  std::vector<Row> rows;
  {
    auto clock = testing::FixedClock::at_ms(0);
    const char* kProducts[] = {"codex", "claude", "gemini"};
    for (int i = 0; i < 230; ++i) {
      const int k = (i * 37) % 230;  // inserted out of id order
      const std::optional<std::int64_t> created =
          k % 5 == 0 ? std::nullopt : std::optional<std::int64_t>((k * 7) % 13 - 2);
      const std::optional<std::int64_t> updated =
          k % 3 == 0 ? std::nullopt : std::optional<std::int64_t>((k * 11) % 9);
      // The same fallback as the stored order uses. For k = 1 the updated time 11 % 9 = 2 counts;
      // for k = 3 there is none, so the created time 21 % 13 - 2 = 6 does; for k = 30 both are
      // missing and it is 0.
      Row row{"s:" + std::to_string(1000 + k), kProducts[k % 3],
              updated   ? *updated
              : created ? *created
                        : 0,
              std::nullopt};
      add(row.id, row.product, created, updated);
      if (k % 4 == 0) {
        testing::FixedClock::set_ms(k % 6 + 1);  // many favourites share a time
        ASSERT_TRUE(repo().set_favorite_flag(row.id, true));
        row.favorited = k % 6 + 1;
      }
      rows.push_back(std::move(row));
    }
  }
  struct Case {
    const char* name;
    bool favorite_only;
    std::optional<std::vector<std::string>> products;
    std::optional<std::uint64_t> until;
  };
  const Case kCases[] = {
      {"all", false, {}, {}},
      {"two products and a bound", false, std::vector<std::string>{"codex", "gemini"}, 4},
      {"favourites of one product", true, std::vector<std::string>{"claude", "codex"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::int64_t, std::string>> expected;
    for (const auto& row : rows) {
      if (c.favorite_only && !row.favorited) continue;
      if (c.products && std::find(c.products->begin(), c.products->end(), row.product) == c.products->end()) {
        continue;
      }
      if (c.until && row.activity > static_cast<std::int64_t>(*c.until)) continue;
      // The favourites list is ordered by the time a session was marked, not by its activity; the
      // time bound above still looks at activity.
      expected.emplace_back(c.favorite_only ? *row.favorited : row.activity, row.id);
    }
    // Ids are unique, so this order is total and each offset has exactly one right answer.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (const std::uint64_t limit : {1u, 7u, 100u}) {
      // Going one past the size also asks for empty pages at the end. Steps of 3 with limits of 7
      // and 100 make pages overlap and start in the middle of runs of equal keys.
      for (std::uint64_t offset = 0; offset <= expected.size() + 1; offset += limit == 1 ? 1 : 3) {
        SCOPED_TRACE(::testing::Message() << "limit " << limit << " offset " << offset);
        SessionListQuery query;
        query.offset = offset;
        query.limit = limit;
        query.favorite_only = c.favorite_only;
        query.source_product_ids = c.products;
        query.updated_until = c.until;
        std::vector<std::string> want;
        // The last page is cut short at the end of the list, and an offset at or beyond it wants
        // nothing.
        for (std::uint64_t i = offset; i < expected.size() && i < offset + limit; ++i) {
          want.push_back(expected[i].second);
        }
        ASSERT_EQ(ids(query), want);
      }
    }
  }
}

// A page with many matches walks the index of the list order, from either
// end, whatever the filters: no sort. A page with few matches reads them by
// the filter's own index and sorts them alone. The favourites' count and page
// walk the favourites (the page on the index of their order) and find each
// one's session by its key. Either way the pages are those of the plain
// ordering.
TEST_F(SessionQueryStoreTest, PagesWalkTheListOrderIndexOrSortOnlyFewMatches) {
  add_tied_library(40);
  // Five sessions are few enough to be sorted alone, yet just enough for the check below that a
  // case has more than four rows.
  for (int i = 0; i < 5; ++i) add("s:rare" + std::to_string(i), "rare", i, std::nullopt);
  // 15,000 more in one statement: two products, three directories, runs of
  // equal times, some without a time, ids out of insertion order.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 15000) "
      "INSERT INTO idx.sessions (session_id, product_id, product_name, working_directory, created_at_ms, "
      "source_updated_at_ms, stored_at_ms) "
      "SELECT 'bulk:' || (i * 7919 % 15000), CASE i % 2 WHEN 0 THEN 'codex' ELSE 'claude' END, 'P', "
      "CASE i % 3 WHEN 0 THEN '/a' WHEN 1 THEN '/b' ELSE '/c' END, "
      "CASE WHEN i % 5 = 0 THEN NULL ELSE i % 10 END, CASE WHEN i % 4 = 0 THEN NULL ELSE i % 9 END, 0 FROM "
      "n");
  const std::vector<std::string> kCodex{"codex"};
  const std::vector<std::string> kBoth{"codex", "claude"};
  const std::vector<std::string> kDirectories{"/a", "/c"};
  // The sort key written out in SQL; the reference lists and the filters on time both use it.
  const std::string kActivity = "COALESCE(source_updated_at_ms, created_at_ms, 0)";
  // NOT INDEXED keeps SQLite from reading sessions through an index, so the reference order comes
  // from a sort and does not lean on the index under test.
  const std::string kSessions = "SELECT session_id FROM idx.sessions NOT INDEXED";
  // The join leaves out favourites that have no session, as the favourites page does.
  const std::string kFavourites =
      "SELECT session_id FROM favorites NOT INDEXED JOIN idx.sessions ON session_id = conversation_id";
  const std::string kByActivity = " ORDER BY " + kActivity + " DESC, session_id";
  const std::string kByFavourite = " ORDER BY favorited_at_ms DESC, session_id";
  // The expected way to the rows: along the list order index, through the product index followed
  // by a sort, or from the favourites to their sessions.
  enum class Plan { Walk, SortFew, Favourites };
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> products;
    std::optional<std::vector<std::string>> directories;
    std::optional<std::uint64_t> until;
    bool favorite_only;
    std::string plain;  // the same list, ordered without any index
    Plan plan;
  };
  // The favourites case with every filter is tight: of the ten favourites only k = 8, 12, 20, 32
  // and 36 pass the directory and time filters, one more than the size check below requires.
  const Case kCases[] = {
      {"no filter", {}, {}, {}, false, kSessions + kByActivity, Plan::Walk},
      {"one product",
       kCodex,
       {},
       {},
       false,
       kSessions + " WHERE product_id = 'codex'" + kByActivity,
       Plan::Walk},
      {"two products",
       kBoth,
       {},
       {},
       false,
       kSessions + " WHERE product_id IN ('codex', 'claude')" + kByActivity,
       Plan::Walk},
      {"directories",
       {},
       kDirectories,
       {},
       false,
       kSessions + " WHERE working_directory IN ('/a', '/c')" + kByActivity,
       Plan::Walk},
      {"a time bound",
       {},
       {},
       5,
       false,
       kSessions + " WHERE " + kActivity + " <= 5" + kByActivity,
       Plan::Walk},
      {"every filter", kBoth, kDirectories, 7, false,
       kSessions + " WHERE product_id IN ('codex', 'claude') AND working_directory IN ('/a', '/c') AND " +
           kActivity + " <= 7" + kByActivity,
       Plan::Walk},
      {"a rare product",
       std::vector<std::string>{"rare"},
       {},
       {},
       false,
       kSessions + " WHERE product_id = 'rare'" + kByActivity,
       Plan::SortFew},
      {"favourites", {}, {}, {}, true, kFavourites + kByFavourite, Plan::Favourites},
      {"favourites with every filter", kCodex, kDirectories, 7, true,
       kFavourites + " WHERE product_id = 'codex' AND working_directory IN ('/a', '/c') AND " + kActivity +
           " <= 7" + kByFavourite,
       Plan::Favourites},
  };
  for (const auto& c : kCases) {
    const std::vector<std::string> plain = rows(c.plain);
    SessionListQuery query;
    query.limit = 3;
    query.source_product_ids = c.products;
    query.working_directories = c.directories;
    query.updated_until = c.until;
    query.favorite_only = c.favorite_only;
    ASSERT_GT(plain.size(), 4u) << c.name;
    // Ties the expected plan to the amount of data: the walk cases must have more than 4096
    // matches and the others no more. One product gives 7,500 bulk sessions and 20 of the tied
    // ones. Changing the fixture's amounts can move a case across this line, and this check then
    // fails before any plan is compared.
    ASSERT_EQ(plain.size() > 4096, c.plan == Plan::Walk) << c.name;
    // The start, the middle and the last two rows, so the final page asks for three and gets two.
    // With five rare sessions the offsets are 0, 2 and 3.
    for (const std::uint64_t offset : {std::size_t{0}, plain.size() / 2, plain.size() - 2}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", offset " << offset);
      query.offset = offset;
      std::vector<std::string> pages;
      for (const auto& sql : statements_run([&] {
             const std::vector<std::string> want(
                 plain.begin() + static_cast<std::ptrdiff_t>(offset),
                 plain.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 3, plain.size())));
             EXPECT_EQ(ids(query), want);
           })) {
        // A page call runs a count and the page itself; only the page has an ORDER BY, which tells
        // them apart.
        if (sql.find(" ORDER BY ") != std::string::npos) {
          pages.push_back(sql);
        } else if (c.favorite_only) {  // the count
          EXPECT_EQ(plan_of(sql).rfind("SCAN favorites", 0), 0u) << plan_of(sql);
        }
      }
      ASSERT_EQ(pages.size(), 1u);
      const std::string plan = plan_of(pages[0]);
      switch (c.plan) {
        case Plan::Walk:
          // SQLite reports a sort as a TEMP B-TREE line, so its absence shows that the index alone
          // supplies the order.
          EXPECT_NE(plan.find("sessions_list_order_idx"), std::string::npos) << plan;
          EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
          break;
        case Plan::SortFew:
          // rfind with position 0 tests for a prefix, so the product search has to be the plan's
          // first step. A sort may follow and is not ruled out here.
          EXPECT_EQ(
              plan.rfind("SEARCH idx.sessions USING INDEX sessions_product_updated_idx (product_id=?)\n", 0),
              0u)
              << plan;
          break;
        case Plan::Favourites:
          // The favourites must be the outer loop, read in index order; starting from the sessions
          // would lose that order and need a sort. The automatic index in the next check is the
          // one SQLite makes for the key of sessions.
          EXPECT_EQ(plan.rfind("SCAN favorites USING COVERING INDEX favorites_order_idx\n", 0), 0u) << plan;
          EXPECT_NE(
              plan.find("\nSEARCH idx.sessions USING INDEX sqlite_autoindex_sessions_1 (session_id=?)\n"),
              std::string::npos)
              << plan;
          EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
          break;
      }
    }
  }
  const auto whole = statements_run(
      [&] { ASSERT_TRUE(repo().list_sessions_in_list_order([](const SessionSummary&) { return true; })); });
  // One statement for the whole list, with no separate count and no statement per page.
  ASSERT_EQ(whole.size(), 1u);
  const std::string plan = plan_of(whole[0]);
  EXPECT_NE(plan.find("sessions_list_order_idx"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// Databases of version 1 made before the list orders had their indexes gain
// them when opened, keep their version, and page as the plain ordering of
// the files without the indexes did.
TEST_F(SessionQueryStoreTest, DatabasesMadeWithoutTheListOrderIndexesGainThemAndPageAlike) {
  add_tied_library(130);
  struct Case {
    const char* name;
    const char* plain;  // the same list, ordered without any index
    SessionListQuery query;
  };
  // Only the filters of these queries matter; the loop below sets offset and limit for each page.
  const Case kCases[] = {
      {"all",
       "SELECT session_id FROM idx.sessions NOT INDEXED "
       "ORDER BY COALESCE(source_updated_at_ms, created_at_ms, 0) DESC, session_id",
       SessionListQuery{}},
      {"a product, directories and a bound",
       "SELECT session_id FROM idx.sessions NOT INDEXED "
       "WHERE product_id IN ('claude') AND working_directory IN ('/a', '/b') AND "
       "COALESCE(source_updated_at_ms, created_at_ms, 0) <= 5 "
       "ORDER BY COALESCE(source_updated_at_ms, created_at_ms, 0) DESC, session_id",
       SessionListQuery{0, 0, std::vector<std::string>{"claude"}, std::vector<std::string>{"/a", "/b"}, 5,
                        false}},
      {"favourites",
       "SELECT session_id FROM favorites NOT INDEXED JOIN idx.sessions NOT INDEXED "
       "ON session_id = conversation_id ORDER BY favorited_at_ms DESC, session_id",
       SessionListQuery{0, 0, {}, {}, {}, true}},
  };
  // Both objects are let go before the files are opened by hand, so the schema can be changed with
  // no other connection of the fixture in the way.
  repository_.reset();
  database_.reset();
  std::vector<std::vector<std::string>> plain;
  {
    RawDatabase raw(state_path());
    // Attached under the name idx, so the same SQL works here as on the repository's own
    // connection.
    raw.exec("ATTACH DATABASE '" + index_path().string() + "' AS idx");
    raw.exec("DROP INDEX idx.sessions_list_order_idx");
    raw.exec("DROP INDEX main.favorites_order_idx");
    // Read after both indexes are gone and before the reopening puts them back, so these lists
    // cannot depend on them.
    for (const auto& c : kCases) plain.push_back(raw.rows(c.plain));
  }

  reopen();
  // The index database must be taken over as it is; the pages compared below then show that its
  // sessions are still there.
  EXPECT_EQ(database_->index_open_state(), IndexOpenState::Existing);
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.sqlite_master WHERE name = 'sessions_list_order_idx'"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM main.sqlite_master WHERE name = 'favorites_order_idx'"), "1");
  EXPECT_EQ(scalar("PRAGMA idx.user_version"), "1");
  EXPECT_EQ(scalar("PRAGMA main.user_version"), "1");
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    ASSERT_GT(plain[i].size(), 10u);
    for (const std::uint64_t limit : {1u, 7u, 100u}) {
      // The offset may reach the size itself, where the expected page is empty.
      for (std::uint64_t offset = 0; offset <= plain[i].size(); offset += limit == 1 ? 1 : 5) {
        SCOPED_TRACE(::testing::Message() << "limit " << limit << " offset " << offset);
        SessionListQuery query = kCases[i].query;
        query.offset = offset;
        query.limit = limit;
        const auto end = std::min<std::uint64_t>(offset + limit, plain[i].size());
        const std::vector<std::string> want(plain[i].begin() + static_cast<std::ptrdiff_t>(offset),
                                            plain[i].begin() + static_cast<std::ptrdiff_t>(end));
        ASSERT_EQ(ids(query), want);
      }
    }
  }
}

// The whole list read in one pass holds the sessions of the pages of 100,
// in their order, records alike, for any choice of sessions kept.
TEST_F(SessionQueryStoreTest, TheWholeListInOnePassEqualsItsPagesOfAHundred) {
  add_tied_library(230);
  struct Case {
    const char* name;
    std::function<bool(const SessionSummary&)> keep;
  };
  // The last filter keeps k = 0, 60, 120 and 180, which have neither time, and also 132 and 156,
  // whose created times of -1 and -2 are reported as none.
  const Case kCases[] = {
      {"every session", [](const SessionSummary&) { return true; }},
      {"none", [](const SessionSummary&) { return false; }},
      {"one product", [](const SessionSummary& s) { return s.source_product_id == "claude"; }},
      {"favourites without a time",
       [](const SessionSummary& s) { return s.is_favorite && !s.updated_at && !s.created_at; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto whole = repo().list_sessions_in_list_order(c.keep);
    // Naming the class calls the base version directly, past the override used in the line above,
    // so two ways of building the list are compared record by record.
    auto paged = repo().SessionQueryStore::list_sessions_in_list_order(c.keep);
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(paged.has_value());
    EXPECT_EQ(*whole, *paged);
  }
  EXPECT_EQ(repo().list_sessions_in_list_order([](const SessionSummary&) { return true; })->size(), 230u);

  exec("UPDATE idx.sessions SET title = X'41' WHERE session_id = 's:1100'");  // a blob, not a text
  // One unreadable record fails the whole read with an error; a list that silently lacked it would
  // look complete.
  auto broken = repo().list_sessions_in_list_order([](const SessionSummary&) { return true; });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, "storage.session_list_failed");
}

TEST_F(SessionQueryStoreTest, FavouritesSurviveWithoutTheirSessionAndOrderTheFavouriteList) {
  add("s:old", "codex", 10, std::nullopt);
  add("s:new", "codex", 20, std::nullopt);
  {
    auto clock = testing::FixedClock::at_ms(1);
    ASSERT_TRUE(repo().set_favorite_flag("s:new", true));
    testing::FixedClock::set_ms(2);
    // Marking s:old later puts it first among the favourites, although its activity of 10 is below
    // the 20 of s:new.
    ASSERT_TRUE(repo().set_favorite_flag("s:old", true));
    // A flag can be set for an id with no session. It is remembered, but the favourites page, its
    // total and the indexed count all leave it out.
    ASSERT_TRUE(repo().set_favorite_flag("s:not-indexed", true));
    testing::FixedClock::set_ms(3);
    ASSERT_TRUE(repo().set_favorite_flag("s:new", true));  // keeps its first time
  }
  EXPECT_EQ(scalar("SELECT favorited_at_ms FROM favorites WHERE conversation_id = 's:new'"), "1");
  SessionListQuery query;
  query.favorite_only = true;
  EXPECT_EQ(ids(query), (std::vector<std::string>{"s:old", "s:new"}));
  EXPECT_EQ(repo().list_session_page(query).value().total, 2u);
  EXPECT_EQ(repo().count_indexed_favorites().value(), 2u);
  EXPECT_TRUE(repo().is_favorite_session("s:not-indexed").value());
  query.favorite_only = false;
  // Without the favourites filter the order is by activity again, so the first item is s:new, and
  // it still carries its flag.
  auto page = repo().list_session_page(query).value();
  EXPECT_TRUE(page.items[0].is_favorite);

  ASSERT_TRUE(repo().set_favorite_flag("s:old", false));
  // Clearing a flag that was not set counts as success.
  ASSERT_TRUE(repo().set_favorite_flag("s:never", false));
  EXPECT_FALSE(repo().is_favorite_session("s:old").value());
  EXPECT_EQ(repo().count_indexed_favorites().value(), 1u);
}

// An empty database gives empty results and not errors. Sessions with an empty or missing
// directory, s:4 and s:5, count for their product but appear under no directory.
TEST_F(SessionQueryStoreTest, CountsByProductAndDirectory) {
  EXPECT_TRUE(repo().count_indexed_sessions_by_product().value().empty());
  EXPECT_TRUE(repo().list_working_directory_counts().value().empty());
  EXPECT_EQ(repo().count_indexed_favorites().value(), 0u);
  add("s:1", "codex", 1, std::nullopt, "/b");
  add("s:2", "codex", 1, std::nullopt, "/a");
  add("s:3", "claude", 1, std::nullopt, "/b");
  add("s:4", "Zed", 1, std::nullopt, "");
  add("s:5", "codex", 1, std::nullopt);
  add("s:6", "claude", 1, std::nullopt, "/a");
  EXPECT_EQ(repo().count_indexed_sessions_by_product().value(),
            (ProductSessionCounts{{"Zed", 1}, {"claude", 2}, {"codex", 3}}));
  EXPECT_EQ(repo().list_working_directory_counts().value(),
            (std::vector<WorkingDirectoryCount>{{"/a", 2}, {"/b", 2}}));
}

// A group takes its time from its latest session and its name from that same session, so the older
// codex name is dropped. With no time at all the smallest id still picks the name, here "Timeless
// A", and the group comes last with no time.
TEST_F(SessionQueryStoreTest, RecentFilterGroups) {
  add("s:c1", "codex", 5, 50, "/x", "Codex old name");
  add("s:c2", "codex", 5, 90, "/y", "Codex");
  add("s:c0", "codex", 5, 90, "/y", "Codex smallest id");  // equal time: smallest id wins
  add("s:a1", "claude", 80, std::nullopt, "/x", "Claude Code");
  add("s:t2", "timeless", std::nullopt, std::nullopt, "", "Timeless B");
  add("s:t1", "timeless", std::nullopt, std::nullopt, "", "Timeless A");
  add("s:g1", "gemini", 1, 1, "/z", "Gemini");

  struct Case {
    std::uint64_t limit;
    std::size_t agents;
    std::size_t directories;
  };
  // Limits of 0 and 7 both give three groups, while 1 and 6 are taken as asked. With 6 all four
  // agents appear but only three directories, since the timeless sessions have an empty one.
  constexpr Case kCases[] = {{0, 3, 3}, {7, 3, 3}, {1, 1, 1}, {6, 4, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit);
    auto groups = repo().list_recent_filter_groups(c.limit).value();
    EXPECT_EQ(groups.agents.size(), c.agents);
    EXPECT_EQ(groups.directories.size(), c.directories);
  }
  auto groups = repo().list_recent_filter_groups(6).value();
  EXPECT_EQ(groups.agents, (std::vector<SidebarRecentAgent>{{"codex", "Codex smallest id", 3, 90},
                                                            {"claude", "Claude Code", 1, 80},
                                                            {"gemini", "Gemini", 1, 1},
                                                            {"timeless", "Timeless A", 2, std::nullopt}}));
  // /x holds one codex session at 50 and the claude one at 80, so directories are grouped across
  // products and keep the later time.
  EXPECT_EQ(groups.directories,
            (std::vector<SidebarRecentDirectory>{{"/y", 2, 90}, {"/x", 2, 80}, {"/z", 1, 1}}));
}

}  // namespace
}  // namespace quendrel
