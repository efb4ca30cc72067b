#include <algorithm>

#include "infrastructure/sqlite/search_rank.h"
#include "infrastructure/sqlite/search_text.h"
#include "storage_test_support.h"

namespace quendrel {
namespace {

using testing::make_segment;
using testing::make_session;

TEST(SearchText, TermsSplitAtEveryUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  };
  const Case kCases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"  Foo  bar ", {"Foo", "bar"}},
      {"a\tb\nc\vd\fe\rf", {"a", "b", "c", "d", "e", "f"}},
      {"x\xc2\x85y\xc2\xa0z", {"x", "y", "z"}},                                      // U+0085, U+00A0
      {"\xe1\x9a\x80one\xe2\x80\x80two\xe2\x80\x8athree", {"one", "two", "three"}},  // U+1680, U+2000, U+200A
      {"p\xe2\x80\xa8q\xe2\x80\xa9r\xe2\x80\xafs\xe2\x81\x9ft",
       {"p", "q", "r", "s", "t"}},  // U+2028 2029 202F 205F
      {"\xe6\x90\x9c\xe7\xb4\xa2\xe3\x80\x80\xe6\x96\x87\xe4\xbb\xb6",
       {"\xe6\x90\x9c\xe7\xb4\xa2", "\xe6\x96\x87\xe4\xbb\xb6"}},  // U+3000
      {"zero\xe2\x80\x8bwidth", {"zero\xe2\x80\x8bwidth"}},        // U+200B is not white space
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_search_terms(c.text), c.terms);
  }
}

TEST(SearchText, PlansFollowLengthTermCountAndTermSizes) {
  const std::string han = "\xe4\xb8\xad";  // one character, three bytes
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t limit;
    const char* code;  // nullptr: planned
    SearchPath path;
    std::uint64_t page_size;
  };
  std::string han256;
  for (int i = 0; i < 256; ++i) han256 += han;
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += "ab ";
  for (int i = 0; i < 17; ++i) seventeen += "a ";
  const Case kCases[] = {
      {"256 characters of three bytes", han256, 10, nullptr, SearchPath::FullText, 10},
      {"257 with a trailing blank", han256 + " ", 10, "storage.search_query_too_long", {}, 0},
      {"16 terms", sixteen, 10, nullptr, SearchPath::Substring, 10},
      {"17 one-character terms", seventeen, 10, "storage.search_query_has_too_many_terms", {}, 0},
      {"empty", "", 0, nullptr, SearchPath::NoMatch, 1},
      {"blanks only", "   ", 250, nullptr, SearchPath::NoMatch, 100},
      {"a one-character term beside a longer one", "a longer", 100, nullptr, SearchPath::NoMatch, 100},
      {"two and three characters", "ab abc", 99, nullptr, SearchPath::Substring, 99},
      {"three and more", "abc abcd", 5, nullptr, SearchPath::FullText, 5},
      {"two Han characters", han + han, 5, nullptr, SearchPath::Substring, 5},
      {"a NUL inside a long term", std::string("abc\0def", 7), 5, nullptr, SearchPath::Substring, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_search({c.text, 7, c.limit});
    if (c.code != nullptr) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().code;
    EXPECT_EQ(plan->path, c.path);
    EXPECT_EQ(plan->page_size, c.page_size);
  }
  auto substring = plan_search({"ab abc", 0, 10}).value();
  EXPECT_EQ(substring.text_values, (std::vector<std::string>{"ab", "abc"}));
  EXPECT_NE(
      substring.page_sql.find("instr(lower(s.body), lower(?1)) > 0 AND instr(lower(s.body), lower(?2)) > 0"),
      std::string::npos);
  EXPECT_NE(substring.page_sql.find("LIMIT ?3 OFFSET ?4"), std::string::npos);
  auto full = plan_search({"abc say\"hi", 18446744073709551615ULL, 10}).value();
  EXPECT_EQ(full.text_values, std::vector<std::string>{"\"abc\" AND \"say\"\"hi\""});
  EXPECT_EQ(full.bound_offset, INT64_MAX);
}

class SearchIndexStoreTest : public testing::StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    Session a = make_session("s:a");
    a.title = "Alpha";
    a.working_directory = "/alpha";
    ASSERT_TRUE(repo().upsert_session(a));
    ASSERT_TRUE(repo().upsert_session(make_session("s:b", "claude")));
  }
  std::vector<std::string> hit_ids(const std::string& text, std::uint64_t limit = 100,
                                   std::uint64_t offset = 0) {
    std::vector<std::string> out;
    auto page = repo().search_indexed_messages({text, offset, limit});
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().code);
    if (page) {
      for (const auto& hit : page->items) out.push_back(hit.message_id);
    }
    return out;
  }
  std::string code_of(const Status& s) { return s ? "ok" : s.error().code; }
};

TEST_F(SearchIndexStoreTest, FullTextHitsAreRankedThenNewestThenInserted) {
  ASSERT_TRUE(repo().replace_session_search_index(
      make_session("s:a"), "rev-a",
      {make_segment("a1", 1, MessageRole::User, "how do I parse the config file", 100),
       make_segment("a2", 2, MessageRole::Assistant, "parse parse parse the config", 200),
       make_segment("a3", 3, MessageRole::Assistant, "unrelated answer", 300),
       make_segment("a4", 4, MessageRole::User, "CONFIG loader", std::nullopt)}));
  ASSERT_TRUE(
      repo().replace_session_search_index(make_session("s:b"), "rev-b",
                                          {make_segment("b1", 1, MessageRole::Assistant, "same words", 50),
                                           make_segment("b2", 2, MessageRole::User, "same words", 60),
                                           make_segment("b3", 3, MessageRole::User, "same words", 60)}));

  // bm25 first: the body that repeats the term ranks above the one that names it once.
  EXPECT_EQ(hit_ids("parse"), (std::vector<std::string>{"a2", "a1"}));
  EXPECT_EQ(hit_ids("config parse"), (std::vector<std::string>{"a2", "a1"}));  // every term must occur
  EXPECT_EQ(hit_ids("config").size(), 3u);                                     // case folded
  // Equal rank: newer first, then insertion order; no time counts as 0.
  EXPECT_EQ(hit_ids("same words"), (std::vector<std::string>{"b2", "b3", "b1"}));

  auto page = repo().search_indexed_messages({"parse", 0, 100}).value();
  EXPECT_EQ(page.total, 2u);
  const SearchHit& answer = page.items[0];
  EXPECT_EQ(answer.role, MessageRole::Assistant);
  EXPECT_EQ(answer.question, "how do I parse the config file");
  EXPECT_EQ(answer.created_at, 200u);
  EXPECT_EQ(answer.session_title, "Alpha");
  EXPECT_EQ(answer.working_directory, "/alpha");
  EXPECT_EQ(answer.source_product_id, "codex");
  EXPECT_EQ(answer.source_product_name, "Codex");
  EXPECT_EQ(page.items[1].question, std::nullopt);  // a user hit has no question

  // Operators and quotes are matched as text, never as query syntax.
  for (const char* text : {"\"parse", "parse*", "NOT parse", "parse OR x", "(parse)", "col:parse", "^par"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(repo().search_indexed_messages({text, 0, 10}).has_value());
  }
}

// Pages are chosen in steps; they must hold the same rows in the same order,
// and the same total, as the count and the one ordered statement, ties and
// missing times included, on both paths.
TEST_F(SearchIndexStoreTest, PagesEqualTheCountAndTheOrderedStatement) {
  const char* bodies[] = {"alpha beta",
                          "alpha beta",
                          "alpha alpha beta",
                          "beta gamma alpha",
                          "alpha",
                          "gamma delta",
                          "alpha beta gamma delta epsilon",
                          "alpha beta"};
  for (const char* sid : {"s:a", "s:b"}) {
    std::vector<MessageSegment> segments;
    for (int i = 0; i < 120; ++i) {
      std::optional<std::uint64_t> created;
      if (i % 3 != 0) created = static_cast<std::uint64_t>(1000 + (i % 5) * 10);
      segments.push_back(make_segment(std::string(sid) + "-m" + std::to_string(i), i,
                                      i % 2 ? MessageRole::Assistant : MessageRole::User, bodies[i % 8],
                                      created));
    }
    ASSERT_TRUE(repo().replace_session_search_index(make_session(sid), "r", segments));
  }
  const auto direct = [&](const std::string& text, std::uint64_t offset, std::uint64_t limit) {
    const SearchPlan plan = plan_search({text, offset, limit}).value();
    auto guard = lock_database_connection(*database_);
    auto statement = SqliteStatement::prepare(guard->connection(), plan.page_sql).value();
    int index = 0;
    for (const auto& value : plan.text_values) EXPECT_TRUE(statement.bind_text(++index, value));
    EXPECT_TRUE(statement.bind_int64(index + 1, static_cast<std::int64_t>(plan.page_size)));
    EXPECT_TRUE(statement.bind_int64(index + 2, plan.bound_offset));
    std::vector<std::string> ids;
    while (statement.step().value()) ids.push_back(statement.column_text(1).value());
    auto count = SqliteStatement::prepare(guard->connection(), plan.count_sql).value();
    index = 0;
    for (const auto& value : plan.text_values) EXPECT_TRUE(count.bind_text(++index, value));
    EXPECT_TRUE(count.step().value());
    ids.push_back("total " + std::to_string(count.column_int64(0).value()));
    return ids;
  };
  const auto searched = [&](const std::string& text, std::uint64_t offset, std::uint64_t limit) {
    auto ids = hit_ids(text, limit, offset);
    ids.push_back("total " +
                  std::to_string(repo().search_indexed_messages({text, offset, limit}).value().total));
    return ids;
  };
  const auto compare_all = [&] {
    for (const char* text :
         {"alpha", "beta", "alpha beta", "gamma", "epsilon", "nothing", "al", "ph be", "ta alpha", "zz"}) {
      for (std::uint64_t offset : {0, 1, 7, 59, 150, 239, 240, 1000}) {
        for (std::uint64_t limit : {1, 9, 100}) {
          SCOPED_TRACE(std::string(text) + " offset " + std::to_string(offset) + " limit " +
                       std::to_string(limit));
          ASSERT_EQ(searched(text, offset, limit), direct(text, offset, limit));
        }
      }
    }
  };
  compare_all();
  // A row whose session is missing (written with the foreign keys off) takes
  // the path of the ordered statement, which leaves it out.
  exec("PRAGMA foreign_keys = 0");
  exec(
      "INSERT INTO idx.search_messages (session_id, message_id, sequence, role, body, created_at_ms) "
      "VALUES ('s:gone', 'orphan', 1, 'user', 'alpha beta', 5000)");
  exec("PRAGMA foreign_keys = 1");
  compare_all();
  EXPECT_EQ(hit_ids("alpha beta", 100, 0).size(), 100u);
}

// The rank the search orders full-text hits by is bm25's own score, to the
// bit, whatever the query (one term or several, a phrase, a prefix, NEAR, OR,
// NOT, a column filter, a trigram inside a word, CJK), on rows of any size,
// rows tied, a term found many times in a row or in every row; after rows are
// deleted and written again, after the index is rebuilt or merged; and on a
// table of several columns. A row whose size record is gone or malformed
// fails the search, as bm25 does, instead of dropping out of it.
TEST_F(SearchIndexStoreTest, TheRankIsBm25ToTheBit) {
  const std::string cjk = "\xe6\x90\x9c\xe7\xb4\xa2\xe6\x96\x87";
  const auto write_session = [&](const std::string& sid, int count, int salt) {
    std::vector<MessageSegment> segments;
    const std::string words[] = {"alpha", "beta", "gamma", cjk, "the"};
    for (int i = 0; i < count; ++i) {
      std::string body;
      if (i % 9 == 0) {
        body = "alpha beta the";  // tied rows: the same body again and again
      } else {
        for (int w = 0; w <= (i + salt) % 23; ++w) {
          body += words[(i * 7 + w * 3 + salt) % 5] + (w % 4 ? " " : " the ");
        }
      }
      if (i % 17 == 0) body += std::string(static_cast<std::size_t>(i) * 11, 'x');
      segments.push_back(make_segment(sid + "-m" + std::to_string(i), i,
                                      i % 2 ? MessageRole::Assistant : MessageRole::User, body, 1000 + i % 7));
    }
    ASSERT_TRUE(repo().replace_session_search_index(make_session(sid), "r" + std::to_string(salt), segments));
  };
  using Scores = std::vector<std::pair<std::int64_t, double>>;
  // The scores of every row, or none when the statement fails.
  const auto scores_or_failure = [&](const std::string& sql,
                                     const std::string& match) -> std::optional<Scores> {
    Scores out;
    auto guard = lock_database_connection(*database_);
    auto statement = SqliteStatement::prepare(guard->connection(), sql).value();
    EXPECT_TRUE(statement.bind_text(1, match));
    for (;;) {
      auto row = statement.step();
      if (!row) return std::nullopt;
      if (!*row) break;
      out.emplace_back(statement.column_int64(0).value(), statement.column_double(1).value());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto scores = [&](const std::string& sql, const std::string& match) {
    auto out = scores_or_failure(sql, match);
    EXPECT_TRUE(out.has_value()) << sql;
    return out.value_or(Scores{});
  };
  const std::string bm25 =
      "SELECT rowid, bm25(search_messages_fts) FROM idx.search_messages_fts WHERE search_messages_fts MATCH "
      "?1";
  const std::string ours = plan_search({"the", 0, 40}).value().rank_sql;
  const auto compare_all = [&](const char* when) {
    // What the search writes for its own text, then query syntax the search
    // never writes but the function must score as bm25 does all the same.
    std::vector<std::string> matches;
    for (const char* text : {"the", "alpha", "alpha beta", "beta the gamma", "xxx", "gamma xxxxxx", "lph"}) {
      matches.push_back(plan_search({text, 0, 40}).value().text_values.at(0));
    }
    matches.push_back(plan_search({cjk, 0, 40}).value().text_values.at(0));
    for (const char* raw : {"\"alpha beta\"", "\"beta the\"", "alp*", "\"gam\" *", "NEAR(alpha gamma, 3)",
                            "alpha OR gamma", "alpha NOT gamma", "body:beta", "alpha AND (beta OR gamma)", "nothing"}) {
      matches.emplace_back(raw);
    }
    for (const auto& match : matches) {
      SCOPED_TRACE(std::string(when) + ": " + match);
      const Scores expected = scores(bm25, match);
      EXPECT_EQ(scores(ours, match), expected);
      if (match != "nothing") {
        EXPECT_FALSE(expected.empty());
      }
    }
    // Ties are many: the page still equals the one ordered statement's.
    for (std::uint64_t offset : {0, 3, 40}) {
      const auto page = repo().search_indexed_messages({"alpha beta", offset, 40}).value();
      const SearchPlan plan = plan_search({"alpha beta", offset, 40}).value();
      auto guard = lock_database_connection(*database_);
      auto statement = SqliteStatement::prepare(guard->connection(), plan.page_sql).value();
      EXPECT_TRUE(statement.bind_text(1, plan.text_values.at(0)));
      EXPECT_TRUE(statement.bind_int64(2, static_cast<std::int64_t>(plan.page_size)));
      EXPECT_TRUE(statement.bind_int64(3, plan.bound_offset));
      std::vector<std::string> direct;
      while (statement.step().value()) direct.push_back(statement.column_text(1).value());
      std::vector<std::string> searched;
      for (const auto& hit : page.items) searched.push_back(hit.message_id);
      EXPECT_EQ(searched, direct) << when << " offset " << offset;
    }
  };
  write_session("s:a", 300, 0);
  write_session("s:b", 120, 5);
  compare_all("written");
  write_session("s:b", 40, 11);  // deleted and written again, other bodies, fewer rows
  exec("DELETE FROM idx.search_messages WHERE message_id IN ('s:a-m3', 's:a-m4', 's:a-m18')");
  ASSERT_TRUE(repo().upsert_session(make_session("s:c")));
  write_session("s:c", 60, 2);
  compare_all("rows deleted and written again");
  exec("INSERT INTO idx.search_messages_fts(search_messages_fts) VALUES ('rebuild')");
  compare_all("index rebuilt");
  exec("INSERT INTO idx.search_messages_fts(search_messages_fts) VALUES ('optimize')");
  compare_all("index merged");

  // Several columns, each weighing one, as bm25 weighs them without weights.
  exec("CREATE VIRTUAL TABLE temp.two USING fts5(title, body, tokenize='trigram')");
  exec(
      "INSERT INTO temp.two(rowid, title, body) VALUES (1, 'alpha', 'beta beta'), (2, 'beta', 'alpha'), "
      "(3, 'gamma alpha beta', ''), (4, '', 'alpha alpha alpha beta gamma'), (5, 'alpha', 'beta beta'), "
      "(6, 'beta', NULL)");
  const std::string two_sized =
      std::string("SELECT two.rowid, ") + kSizedBm25 +
      "(two, d.sz) FROM temp.two LEFT JOIN temp.two_docsize d ON d.id = two.rowid WHERE two MATCH ?1";
  const std::string two_bm25 = "SELECT rowid, bm25(two) FROM temp.two WHERE two MATCH ?1";
  for (const char* match : {"alpha", "beta", "alpha beta", "title:alpha", "\"alpha beta\"", "bet*"}) {
    SCOPED_TRACE(match);
    const Scores expected = scores(two_bm25, match);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(scores(two_sized, match), expected);
  }
  // A size record that is a number or a text is read by its bytes too: 12
  // as "12", a varint for each of the two columns; 1.5 as "1.5", a byte
  // after them.
  const std::pair<const char*, bool> kTwoColumnRecords[] = {
      {"12", true}, {"'ab'", true}, {"1.5", false}, {"'abc'", false}};
  for (const auto& [record, ranks] : kTwoColumnRecords) {
    SCOPED_TRACE(record);
    exec(std::string("UPDATE temp.two_docsize SET sz = ") + record + " WHERE id = 4");
    const auto expected = scores_or_failure(two_bm25, "alpha");
    EXPECT_EQ(expected.has_value(), ranks);
    EXPECT_EQ(scores_or_failure(two_sized, "alpha"), expected);
  }

  // A size record is read as FTS5 reads it, whatever kind of value holds
  // it: the bytes sqlite3_value_blob gives of it (a number's decimal text, a
  // text's own bytes), a varint a column, each size its low 31 bits. Where
  // those bytes are no record (none, a varint cut short, bytes after it)
  // both fail the search as a corrupt table; where they are one, both rank
  // the row alike.
  const std::string m5 = "(SELECT message_rowid FROM idx.search_messages WHERE message_id = 's:a-m5')";
  exec("CREATE TABLE temp.kept AS SELECT sz FROM idx.search_messages_fts_docsize WHERE id = " + m5);
  struct Record {
    std::string_view value;  // written as sz; empty: the row is deleted
    bool ranks;
  };
  constexpr Record kRecords[] = {
      {"x'8fffffff7f'", true},          // past 31 bits
      {"x'ffffffffffffffffff'", true},  // nine bytes, the last one whole
      {"7", true},                      // the text "7": a size of 55
      {"'a'", true},                    // a size of 97
      {"", false},
      {"NULL", false},
      {"x''", false},
      {"''", false},
      {"x'81'", false},
      {"sz || x'01'", false},
      {"300", false},  // "300": a varint and two bytes after it
      {"7.5", false},
  };
  const std::string match = plan_search({"the", 0, 40}).value().text_values.at(0);
  for (const auto& record : kRecords) {
    SCOPED_TRACE(record.value.empty() ? "the record deleted" : std::string(record.value));
    exec(record.value.empty() ? "DELETE FROM idx.search_messages_fts_docsize WHERE id = " + m5
                              : "UPDATE idx.search_messages_fts_docsize SET sz = " +
                                    std::string(record.value) + " WHERE id = " + m5);
    const auto expected = scores_or_failure(bm25, match);
    EXPECT_EQ(expected.has_value(), record.ranks);
    EXPECT_EQ(scores_or_failure(ours, match), expected);
    EXPECT_EQ(repo().search_indexed_messages({"the", 0, 40}).has_value(), record.ranks);
    EXPECT_TRUE(repo().search_indexed_messages({"pangolin", 0, 40}).has_value());
    exec("INSERT OR REPLACE INTO idx.search_messages_fts_docsize(id, sz) SELECT " + m5 + ", sz FROM temp.kept");
    EXPECT_TRUE(repo().search_indexed_messages({"the", 0, 40}).has_value());
  }
}

TEST_F(SearchIndexStoreTest, QuotesInsideATermMatchLiterally) {
  ASSERT_TRUE(
      repo().replace_session_search_index(make_session("s:a"), "r",
                                          {make_segment("q1", 1, MessageRole::User, "call say\"hi\" now"),
                                           make_segment("q2", 2, MessageRole::User, "say hi")}));
  EXPECT_EQ(hit_ids("say\"hi\""), std::vector<std::string>{"q1"});
  EXPECT_EQ(hit_ids("\"hi"), std::vector<std::string>{"q1"});
  ASSERT_TRUE(repo().replace_session_search_index(
      make_session("s:b", "claude"), "r",
      {make_segment("z1", 1, MessageRole::User, std::string("nul\0byte", 8))}));
  EXPECT_EQ(hit_ids(std::string("nul\0byte", 8)), std::vector<std::string>{"z1"});
  EXPECT_EQ(hit_ids(std::string("\"nul\0", 5)), std::vector<std::string>{});
  EXPECT_EQ(hit_ids("\"say"), std::vector<std::string>{});
}

TEST_F(SearchIndexStoreTest, TwoCharacterTermsScanWithAsciiFolding) {
  ASSERT_TRUE(repo().replace_session_search_index(
      make_session("s:a"), "r",
      {make_segment("m1", 1, MessageRole::User, "Go build", 10),
       make_segment("m2", 2, MessageRole::Assistant, "go test", 30),
       make_segment("m3", 3, MessageRole::User, "\xe6\x90\x9c\xe7\xb4\xa2 engine", 20),
       make_segment("m4", 4, MessageRole::User, "\xc3\x89T\xc3\x89 go", 40)}));
  EXPECT_EQ(hit_ids("GO"), (std::vector<std::string>{"m4", "m2", "m1"}));
  EXPECT_EQ(hit_ids("go test"), std::vector<std::string>{"m2"});  // both terms on the substring path
  EXPECT_EQ(hit_ids("\xe6\x90\x9c\xe7\xb4\xa2"), std::vector<std::string>{"m3"});
  EXPECT_EQ(hit_ids("\xc3\xa9t"), std::vector<std::string>{});              // lower() folds ASCII only
  EXPECT_EQ(hit_ids("\xc3\xa9t\xc3\xa9"), std::vector<std::string>{"m4"});  // the trigram index folds more
  auto page = repo().search_indexed_messages({"go", 0, 100}).value();
  EXPECT_EQ(page.total, 3u);
  EXPECT_EQ(page.items[1].question, "Go build");
}

TEST_F(SearchIndexStoreTest, PagesAreClampedAndShortQueriesNeverTouchTheDatabase) {
  std::vector<MessageSegment> segments;
  for (int i = 0; i < 120; ++i)
    segments.push_back(make_segment("m" + std::to_string(i), i, MessageRole::User, "needle here", i));
  ASSERT_TRUE(repo().replace_session_search_index(make_session("s:a"), "r", segments));
  struct Case {
    std::string text;
    std::uint64_t offset;
    std::uint64_t limit;
    std::uint64_t reported_limit;
    std::size_t items;
    std::uint64_t total;
  };
  const Case kCases[] = {
      {"needle", 0, 0, 1, 1, 120},     {"needle", 0, 250, 100, 100, 120},
      {"needle", 115, 10, 10, 5, 120}, {"needle", 18446744073709551615ULL, 10, 10, 0, 120},
      {"ne", 0, 100, 100, 100, 120},   {"", 3, 0, 1, 0, 0},
      {"n needle", 3, 5, 5, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.offset));
    auto page = repo().search_indexed_messages({c.text, c.offset, c.limit}).value();
    EXPECT_EQ(page.offset, c.offset);
    EXPECT_EQ(page.limit, c.reported_limit);
    EXPECT_EQ(page.items.size(), c.items);
    EXPECT_EQ(page.total, c.total);
  }
  // A broken index shows as the query failure with the database's text.
  exec("DROP TABLE idx.search_messages_fts");
  auto broken = repo().search_indexed_messages({"needle", 0, 10});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, "storage.search_query_failed");
  ASSERT_NE(broken.error().details.find("cause"), nullptr);
  EXPECT_NE(broken.error().details.find("cause")->as_string().find("search_messages_fts"), std::string::npos);
  EXPECT_TRUE(repo().search_indexed_messages({"x needle", 0, 10}).has_value());
}

TEST_F(SearchIndexStoreTest, ReplaceAndRemoveMoveTheSessionsIndexState) {
  EXPECT_EQ(repo().get_search_index_state("s:a").value(), std::nullopt);
  auto clock = testing::FixedClock::at_ms(500);
  ASSERT_TRUE(repo().replace_session_search_index(
      make_session("s:a"), "rev-1",
      {make_segment("u1", 5, MessageRole::User, "first question"),
       make_segment("x1", 6, MessageRole::Assistant, "answer one"),
       make_segment("u2", 6, MessageRole::User, "same sequence"),
       make_segment("x0", 1, MessageRole::Assistant, "opening"),
       make_segment("big", 18446744073709551615ULL, MessageRole::Assistant, "last")}));
  EXPECT_EQ(repo().get_search_index_state("s:a").value(), "rev-1");
  EXPECT_EQ(scalar("SELECT indexed_at_ms FROM idx.sessions WHERE session_id = 's:a'"), "500");

  const auto segments = repo().read_session_search_segments("s:a").value();
  std::vector<std::string> order;
  for (const auto& s : segments) order.push_back(s.message_id + ":" + s.question.value_or("-"));
  // By sequence, then insertion; the question is the latest earlier user row.
  EXPECT_EQ(order,
            (std::vector<std::string>{"x0:-", "u1:-", "x1:first question", "u2:-", "big:same sequence"}));
  EXPECT_EQ(segments.back().sequence, 9223372036854775807ULL);

  // Stored values outside the ranges read back clamped or absent.
  exec("UPDATE idx.search_messages SET sequence = -5, created_at_ms = -5 WHERE message_id = 'x0'");
  const auto first = repo().read_session_search_segments("s:a").value().front();
  EXPECT_EQ(first.sequence, 0u);
  EXPECT_EQ(first.created_at_ms, std::nullopt);

  ASSERT_TRUE(repo().replace_session_search_index(make_session("s:a"), "rev-2", {}));
  EXPECT_TRUE(repo().read_session_search_segments("s:a").value().empty());
  EXPECT_EQ(repo().get_search_index_state("s:a").value(), "rev-2");
  EXPECT_TRUE(hit_ids("question").empty());

  ASSERT_TRUE(repo().remove_session_search_index("s:a"));
  EXPECT_EQ(repo().get_search_index_state("s:a").value(), std::nullopt);
  EXPECT_EQ(scalar("SELECT indexed_at_ms FROM idx.sessions WHERE session_id = 's:a'"), "NULL");
  ASSERT_TRUE(repo().remove_session_search_index("s:unknown"));
  EXPECT_TRUE(repo().read_session_search_segments("s:unknown").value().empty());
}

// The sizes equal those of the rows read whole, byte for byte: a question is
// the last user row of a lower sequence, so a user row of the same sequence
// is none, and a session without rows has no size.
TEST_F(SearchIndexStoreTest, TextSizesAreThoseOfTheRowsReadWhole) {
  ASSERT_TRUE(repo().replace_session_search_index(
      make_session("s:a"), "rev-1",
      {make_segment("u1", 5, MessageRole::User, "first question"),                       // 14
       make_segment("x1", 6, MessageRole::Assistant, "answer one"),                      // 10, asks u1
       make_segment("u2", 6, MessageRole::User, "same sequence \xc3\xa9"),               // 16
       make_segment("x2", 6, MessageRole::Assistant, "also"),                            // 4, asks u1
       make_segment("x0", 1, MessageRole::Assistant, "opening"),                         // 7, asks nothing
       make_segment("big", 18446744073709551615ULL, MessageRole::Assistant, "last")}));  // 4, asks u2
  ASSERT_TRUE(repo().replace_session_search_index(make_session("s:b"), "rev-1",
                                                  {make_segment("b1", 1, MessageRole::User, "")}));
  const std::vector<std::string_view> ids{"s:b", "s:a", "s:none", "s:a"};
  const IndexedTextSizes a{6, 30, 25, 14 + 14 + 16};
  const IndexedTextSizes b{1, 0, 0, 0};
  EXPECT_EQ(repo().read_indexed_text_sizes(ids).value(), (std::vector<IndexedTextSizes>{b, a, {}, a}));
  EXPECT_EQ(repo().SearchIndexStore::read_indexed_text_sizes(ids).value(),
            (std::vector<IndexedTextSizes>{b, a, {}, a}));
  // Long lists are read in several holds of the lock, in order all the same.
  std::vector<std::string_view> many;
  for (int i = 0; i < 2345; ++i) many.push_back(ids[i % 3]);
  const IndexedTextSizes cycle[] = {b, a, {}};
  const auto sizes = repo().read_indexed_text_sizes(many).value();
  ASSERT_EQ(sizes.size(), many.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(sizes[i], cycle[i % 3]) << i;

  // Stored sequences below zero order as they are stored.
  exec("UPDATE idx.search_messages SET sequence = -5 WHERE message_id = 'u2'");
  EXPECT_EQ(repo().read_indexed_text_sizes({"s:a"}).value(),
            repo().SearchIndexStore::read_indexed_text_sizes({"s:a"}).value());
  EXPECT_EQ(repo().read_indexed_text_sizes({"s:a"}).value()[0].question_bytes, 16u + 14 + 14 + 14);

  exec("UPDATE idx.search_messages SET body = X'00' WHERE message_id = 'x0'");  // a blob, not a text
  auto broken = repo().read_indexed_text_sizes({"s:b", "s:a"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, "storage.search_result_invalid");
}

TEST_F(SearchIndexStoreTest, RefusedReplacesChangeNothing) {
  ASSERT_TRUE(repo().replace_session_search_index(make_session("s:a"), "rev-1",
                                                  {make_segment("u1", 1, MessageRole::User, "kept words")}));
  const auto before = snapshot(
      {"SELECT * FROM idx.search_messages", "SELECT source_revision, indexed_at_ms FROM idx.sessions"});
  struct Case {
    const char* name;
    std::vector<MessageSegment> segments;
    const char* session;
    const char* code;
  };
  const Case kCases[] = {
      {"third segment is a system message",
       {make_segment("n1", 1, MessageRole::User, "a"), make_segment("n2", 2, MessageRole::Assistant, "b"),
        make_segment("n3", 3, MessageRole::System, "c")},
       "s:a",
       "storage.search_role_not_allowed"},
      {"a tool message",
       {make_segment("n1", 1, MessageRole::Tool, "a")},
       "s:a",
       "storage.search_role_not_allowed"},
      {"one message id twice",
       {make_segment("n1", 1, MessageRole::User, "a"), make_segment("n1", 2, MessageRole::User, "b")},
       "s:a",
       "storage.search_index_write_failed"},
      {"created at 2^63",
       {make_segment("n1", 1, MessageRole::User, "a", 9223372036854775808ULL)},
       "s:a",
       "storage.timestamp_out_of_range"},
      {"a session the index lacks",
       {make_segment("n1", 1, MessageRole::User, "a")},
       "s:unknown",
       "storage.search_index_write_failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(repo().replace_session_search_index(make_session(c.session), "rev-2", c.segments)),
              c.code);
    EXPECT_EQ(snapshot({"SELECT * FROM idx.search_messages",
                        "SELECT source_revision, indexed_at_ms FROM idx.sessions"}),
              before);
  }
  EXPECT_EQ(hit_ids("kept words"), std::vector<std::string>{"u1"});
}

// A session's rows and the run that counts them: the repository writes both
// or neither, in one transaction; the default form writes the rows first and
// saves the run after, so a run it refuses leaves the rows written.
TEST_F(SearchIndexStoreTest, RowsAndTheRunThatCountsThemAreSavedTogether) {
  struct Case {
    const char* name;
    bool default_form;
    bool system_segment;  // refused by the index
    bool run_refused;     // by the run table, as a full disk would
    const char* code;
    bool rows_written;
    bool run_saved;
  };
  constexpr Case kCases[] = {
      {"both", false, false, false, "ok", true, true},
      {"a refused segment", false, true, false, "storage.search_role_not_allowed", false, false},
      {"a refused run", false, false, true, "storage.processing_run_save_failed", false, false},
      {"default form: both", true, false, false, "ok", true, true},
      {"default form: a refused segment", true, true, false, "storage.search_role_not_allowed", false, false},
      {"default form: a refused run", true, false, true, "storage.processing_run_save_failed", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(repo().remove_session_search_index("s:a"));
    ProcessingRun run;
    run.processing_run_id = "run";
    run.status = ProcessingRunStatus::Running;
    ASSERT_TRUE(repo().save_processing_run(run));
    if (c.run_refused) {
      exec(
          "CREATE TRIGGER idx.refuse_run BEFORE UPDATE ON processing_runs BEGIN SELECT RAISE(ABORT, 'full'); "
          "END");
    }
    std::vector<MessageSegment> segments{make_segment("u1", 1, MessageRole::User, "counted words")};
    if (c.system_segment) segments.push_back(make_segment("n1", 2, MessageRole::System, "refused"));
    run.progress.completed_units = 1;
    run.counts.succeeded = 1;
    const Status saved = c.default_form ? repo().ProcessingRunStore::save_processing_run_with_search_rows(
                                              run, repo(), make_session("s:a"), "rev-1", segments)
                                        : repo().save_processing_run_with_search_rows(
                                              run, repo(), make_session("s:a"), "rev-1", segments);
    if (c.run_refused) exec("DROP TRIGGER idx.refuse_run");
    EXPECT_EQ(code_of(saved), c.code);
    EXPECT_EQ(hit_ids("counted words").size(), c.rows_written ? 1u : 0u);
    EXPECT_EQ(repo().get_search_index_state("s:a").value(),
              c.rows_written ? std::optional<std::string>("rev-1") : std::nullopt);
    EXPECT_EQ(repo().get_processing_run("run").value()->counts.succeeded, c.run_saved ? 1u : 0u);
    EXPECT_TRUE(in_autocommit());
  }

  // Saved with its rows, the run's status maps after a cancel request as it
  // does in any save.
  ASSERT_EQ(repo().request_processing_run_cancel("run").value(), CancelRunOutcome::Requested);
  ProcessingRun running = repo().get_processing_run("run").value().value();
  running.status = ProcessingRunStatus::Running;
  ASSERT_TRUE(repo().save_processing_run_with_search_rows(
      running, repo(), make_session("s:a"), "rev-2", {make_segment("u1", 1, MessageRole::User, "again")}));
  EXPECT_EQ(repo().get_processing_run("run").value()->status, ProcessingRunStatus::Cancelling);
  EXPECT_EQ(repo().get_search_index_state("s:a").value(), "rev-2");
}

}  // namespace
}  // namespace quendrel
