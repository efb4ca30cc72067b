// The session list is read on the event loop's thread: a filter list longer
// than any library needs is refused as an argument, before the store is
// asked, in the words of the other argument refusals.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "command_support.h"
#include "domain/library_query.h"

namespace quendrel::commands {
namespace {

std::string texts(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i > 0 ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  return out + "]";
}

TEST(SessionListFilterLimit, ListsPastTheLimitAreRefusedAsArguments) {
  struct Case {
    std::string key;
    std::size_t count;
    bool refused;
  };
  const Case kCases[] = {
      {"source_product_ids", kMaxSessionListFilterTexts, false},
      {"source_product_ids", kMaxSessionListFilterTexts + 1, true},
      {"working_directories", kMaxSessionListFilterTexts, false},
      {"working_directories", 175'000, true},
  };
  // No store: a refused query never reaches one.
  const SharedObjects shared = testing::shared_core(std::make_shared<ApplicationCore>());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.count));
    const std::string query = "{\"" + c.key + "\":" + texts(c.count) + "}";
    auto read = read_session_list_query(parse_json_text(query).value());
    EXPECT_EQ(read.has_value(), !c.refused);
    if (!c.refused) continue;
    const CommandReply reply = testing::call("list_sessions", "{\"query\":" + query + "}", shared);
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(
        reply.json,
        to_json_text(JsonValue("invalid args `query` for command `list_sessions`: invalid length " +
                               std::to_string(c.count) + ", expected a sequence of at most 10000 texts")));
  }
}

}  // namespace
}  // namespace quendrel::commands
