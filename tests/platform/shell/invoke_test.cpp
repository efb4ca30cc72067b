/*
 * Checks the invoke types one behaviour at a time: a responder gives a single reply however it is
 * used, a request holds either JSON or raw bytes, error texts are exact, and shared state keeps
 * the first object of a type. The responder cases run from a table against a recorder that
 * collects the replies.
 */
#include "platform/shell/invoke.h"

#include <gtest/gtest.h>

#include "platform/shell/shared_state.h"
#include "reply_recorder.h"

namespace quendrel::shell {
namespace {

TEST(InvokeResponder, AnswersExactlyOnce) {
  struct Case {
    const char* name;
    void (*act)(InvokeResponder&);
    bool resolved;
    JsonValue value;
  };
  const Case kCases[] = {
      {"resolve then reject", [](InvokeResponder& r) { r.resolve(JsonValue(1)); r.reject(JsonValue(2)); }, true,
       JsonValue(1)},
      {"reject then resolve", [](InvokeResponder& r) { r.reject_text("no"); r.resolve(JsonValue(2)); }, false,
       JsonValue("no")},
      {"dropped unanswered", [](InvokeResponder&) {}, false, JsonValue("Command cmd ended without an answer")},
      {"moved away, the new holder answers",
       [](InvokeResponder& r) {
         // After the move the old responder is inert: its resolve with 5 adds no reply, so the
         // recorder holds just the null.
         InvokeResponder holder = std::move(r);
         holder.resolve(JsonValue(nullptr));
         r.resolve(JsonValue(5));
       },
       true, JsonValue(nullptr)},
      {"assigned over an unanswered one",
       [](InvokeResponder& r) {
         // This one replies into an empty callback, so the single recorded reply is the one "cmd"
         // gives when it is overwritten.
         InvokeResponder other("other", [](InvokeReply) {});
         r = std::move(other);
       },
       false, JsonValue("Command cmd ended without an answer")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ReplyRecorder recorder;
    {
      // The inner scope destroys the responder before the count, since an unanswered one replies
      // only when it ends.
      InvokeResponder responder = recorder.responder("cmd");
      c.act(responder);
    }
    ASSERT_EQ(recorder.count(), 1u);
    auto reply = recorder.first();
    EXPECT_EQ(reply->resolved, c.resolved);
    EXPECT_EQ(reply->value(), c.value);
  }
}

TEST(InvokeRequest, TellsJsonFromBytes) {
  InvokeRequest json;
  EXPECT_EQ(*json.arguments(), JsonValue(JsonObject{}));
  EXPECT_EQ(json.bytes(), nullptr);
  InvokeRequest raw;
  // The explicit length 2 keeps the leading NUL; built from the bare literal, the string would be
  // empty.
  raw.payload = InvokeBytes{std::string("\0a", 2)};
  raw.headers["path"] = "%2Ftmp";
  EXPECT_EQ(raw.arguments(), nullptr);
  EXPECT_EQ(*raw.bytes(), std::string("\0a", 2));
  EXPECT_EQ(*raw.header("path"), "%2Ftmp");
  // Header lookup is case-sensitive, and the value above comes back still percent-encoded.
  EXPECT_EQ(raw.header("Path"), nullptr);
}

TEST(InvokeTexts, AreTheShellsOwn) {
  EXPECT_EQ(command_not_found_text("get_x"), "Command get_x not found");
  EXPECT_EQ(invalid_args_text("sessionId", "is_session_favorite", "invalid type: null, expected a string"),
            "invalid args `sessionId` for command `is_session_favorite`: invalid type: null, expected a string");
}

TEST(SharedState, HoldsOneObjectPerTypeForGood) {
  SharedState state;
  EXPECT_EQ(state.get<int>(), nullptr);
  // A refused null leaves the slot free, so the next int is accepted.
  EXPECT_FALSE(state.manage<int>(nullptr));
  EXPECT_TRUE(state.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(state.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(state.manage(std::make_shared<std::string>("core")));
  EXPECT_EQ(*state.get<int>(), 1);
  EXPECT_EQ(*state.get<std::string>(), "core");
  EXPECT_EQ(state.get<double>(), nullptr);
}

}  // namespace
}  // namespace quendrel::shell
