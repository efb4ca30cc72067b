/*
 * Checks what passes between the page and the native side of the shell, with tables of accepted
 * and refused input. The window tests decode JSON messages carrying a token and look at the
 * scripts sent back. The loopback tests cover the script tag put into HTML, the Host and Origin
 * checks, command names in request targets and server-sent events. Base64 and token helpers have
 * their own tests. Nothing here opens a window or a socket: each test calls functions and compares
 * what they return.
 */
#include "platform/shell/bridge.h"

#include <gtest/gtest.h>

#include "platform/shell/loopback_server.h"
#include "platform/shell/percent_encoding.h"
#include "platform/shell/token.h"

namespace quendrel::shell {
namespace {

// As long as the tokens random_token_hex makes, and used both as the expected token and inside the
// messages.
const std::string kToken(64, 'a');

TEST(WindowMessage, DecodesRequestsOfTheAppPageOnly) {
  struct Case {
    const char* name;
    std::string message;
    bool accepted;
    const char* refusal_or_command;
  };
  // A missing token must be refused with the same words as a wrong one, so the answer does not
  // tell the two apart. The cases after those carry the right token, except the one that is not
  // JSON at all, and fail on a later point.
  const Case kCases[] = {
      {"arguments", R"({"token":")" + kToken + R"(","cmd":"list_sessions","args":"{\"query\":{\"limit\":3}}"})", true,
       "list_sessions"},
      {"wrong token", R"({"token":"b","cmd":"list_sessions","args":"{}"})", false,
       "The bridge message did not come from the application page"},
      {"no token", R"({"cmd":"list_sessions"})", false, "The bridge message did not come from the application page"},
      {"no command", R"({"token":")" + kToken + R"("})", false, "The bridge message names no command"},
      {"not json", "{", false, "The bridge message is malformed"},
      {"bad arguments", R"({"token":")" + kToken + R"(","cmd":"x","args":"{\"a\":"})", false,
       "invalid JSON arguments for command `x`: "},
      {"bad bytes", R"({"token":")" + kToken + R"(","cmd":"x","bytes":"abc"})", false,
       "The bridge message's bytes are malformed"},
      {"bad header", R"({"token":")" + kToken + R"(","cmd":"x","headers":{"path":1}})", false,
       "The bridge message's headers are malformed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto request = decode_window_message(c.message, kToken);
    // An assertion, not an expectation, because the lines below read the value or the error and
    // only one of them exists.
    ASSERT_EQ(request.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(request->command, c.refusal_or_command);
    } else {
      // Compared by its start: for bad arguments the refusal ends in a colon and a blank, and the
      // parser's own words may follow.
      EXPECT_TRUE(request.error().starts_with(c.refusal_or_command)) << request.error();
    }
  }
  // The arguments are JSON text inside a JSON string. Of the two limits, 3 and then 4, the later
  // one must win, and "a", written last, must come out first.
  auto request = decode_window_message(
      R"({"token":")" + kToken + R"(","cmd":"list_sessions","args":"{\"query\":{\"limit\":3,\"limit\":4,\"a\":1}}"})",
      kToken);
  EXPECT_EQ(to_json_text(*request->arguments()), R"({"query":{"a":1,"limit":4}})");
}

TEST(WindowMessage, CarriesBytesAndHeaders) {
  // "AAH/" stands for the sextets 0, 0, 7 and 63, which make the bytes 00 01 FF.
  auto request = decode_window_message(R"({"token":")" + kToken +
                                           R"(","cmd":"plugin:fs|write_file","bytes":"AAH/","headers":{"Path":"%2Fx","options":"{}"}})",
                                       kToken);
  ASSERT_TRUE(request.has_value());
  // The length is given because the first byte is NUL, which would end a plain C string at once.
  EXPECT_EQ(*request->bytes(), std::string("\x00\x01\xff", 3));
  // Sent as "Path" and found as "path", with its value still percent-encoded: decoding %2F is left
  // to whoever uses the header.
  EXPECT_EQ(*request->header("path"), "%2Fx");
  EXPECT_EQ(*request->header("options"), "{}");
  // A message without "args" must give an empty object, not null and not an error.
  auto empty = decode_window_message(R"({"token":")" + kToken + R"(","cmd":"scan_codex"})", kToken);
  EXPECT_EQ(*empty->arguments(), JsonValue(JsonObject{}));
}

TEST(WindowMessage, RepliesAndEventsAreScriptSafe) {
  JsonObject payload;
  payload.set("text", JsonValue("</script>\"\n"));
  // The quote and the line feed must come out as escapes, since a bare one would end or break the
  // string literal in the script. The leading test of window.__QUENDREL__ makes the script do
  // nothing on a page without the bridge.
  EXPECT_EQ(event_delivery_script("updater://status", JsonValue(payload)),
            R"(window.__QUENDREL__&&window.__QUENDREL__.deliver("updater://status",{"text":"</script>\"\n"});)");
  EXPECT_NE(window_bridge_script(kToken).find("var TOKEN = \"" + kToken + "\";"), std::string::npos);
  // The page learns its road and whether dialogs are answered.
  EXPECT_NE(window_bridge_script(kToken).find("var TRANSPORT = 'window';\n  var DIALOGS = true;"), std::string::npos);
  EXPECT_NE(loopback_bridge_script(false).find("var TRANSPORT = 'loopback';\n  var DIALOGS = false;"),
            std::string::npos);
  EXPECT_NE(loopback_bridge_script(true).find("var DIALOGS = true;"), std::string::npos);
}

// Takes whole groups of four characters, with padding only at the very end. "TWE=" gives the
// sextets 19, 22 and 4, hence "Ma"; "TQ=" is one character short, and "TQ==TWFu" goes on after its
// padding.
TEST(Base64, DecodesStrictly) {
  struct Case {
    const char* text;
    // Empty text decodes to an empty string, which must stay distinct from a refusal.
    std::optional<std::string> bytes;
  };
  const Case kCases[] = {
      {"", std::string()},   {"TQ==", std::string("M")},  {"TWE=", std::string("Ma")}, {"TWFu", std::string("Man")},
      {"TQ=", std::nullopt}, {"T===", std::nullopt},      {"TQ=a", std::nullopt},      {"TW\nu", std::nullopt},
      {"TQ==TWFu", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64(c.text);
    EXPECT_EQ(decoded ? std::optional<std::string>(*decoded) : std::nullopt, c.bytes);
  }
}

TEST(LoopbackBridgeScript, GoesFirstIntoTheHead) {
  struct Case {
    const char* html;
    const char* expected;
  };
  // The tag is matched in either case and with attributes, and <header> must not pass for <head>.
  // Without a head the script goes right after <html>, and without that to the very front, so that
  // it still runs before the page's own scripts.
  const Case kCases[] = {
      {"<!doctype html><html><head><title>Q</title></head></html>",
       "<!doctype html><html><head><script src=\"/__quendrel/bridge.js\"></script><title>Q</title></head></html>"},
      {"<HTML><HEAD lang=en><meta charset=utf-8>",
       "<HTML><HEAD lang=en><script src=\"/__quendrel/bridge.js\"></script><meta charset=utf-8>"},
      {"<html><header></header>", "<html><script src=\"/__quendrel/bridge.js\"></script><header></header>"},
      {"<p>bare</p>", "<script src=\"/__quendrel/bridge.js\"></script><p>bare</p>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(inject_loopback_bridge(c.html), c.expected);
  }
}

TEST(LoopbackChecks, HostsAndOriginsOfThisServerOnly) {
  struct Case {
    const char* value;
    bool host;
    bool origin;
  };
  const Case kCases[] = {
      {"127.0.0.1:8123", true, false},          {"localhost:8123", true, false},
      {"LocalHost:8123", true, false},          {"http://127.0.0.1:8123", false, true},
      {"http://localhost:8123", false, true},   {"127.0.0.1", false, false},
      {"127.0.0.1:81234", false, false},        {"127.0.0.1:8124", false, false},
      {"127.0.0.2:8123", false, false},         {"[::1]:8123", false, false},
      {"evil.localhost:8123", false, false},    {"localhost.evil:8123", false, false},
      {"https://127.0.0.1:8123", false, false}, {"http://127.0.0.1:8123/", false, false},
      {"null", false, false},                   {"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_allowed_host(c.value, 8123), c.host);
    EXPECT_EQ(is_allowed_origin(c.value, 8123), c.origin);
  }
}

TEST(LoopbackChecks, CommandNamesTravelPercentEncoded) {
  struct Case {
    const char* target;
    std::optional<std::string> command;
  };
  // The target is decoded before "/invoke/" is looked for, so %69nvoke matches. The query is
  // dropped, a plus sign stays a plus sign, and %ff is refused because that byte alone is not
  // UTF-8.
  const Case kCases[] = {
      {"/invoke/list_sessions", "list_sessions"},
      {"/invoke/plugin%3Afs%7Cwrite_file", "plugin:fs|write_file"},
      {"/invoke/plugin:fs|write_file", "plugin:fs|write_file"},
      {"/invoke/a%3Ab?x=1", "a:b"},
      // What would change the path's shape must be written as itself.
      {"/invoke/a%2Fb", std::nullopt},
      {"/invoke/a%2e", std::nullopt},
      {"/invoke/a%5Cb", std::nullopt},
      {"/invoke/a%00b", std::nullopt},
      {"/invoke/../events", std::nullopt},
      {"/%69nvoke/list_sessions", "list_sessions"},
      {"/invoke/a+b", "a+b"},
      {"/invoke/", std::nullopt},
      {"/invoke/%zz", std::nullopt},
      {"/invoke/%ff", std::nullopt},
      {"/invoke/%4", std::nullopt},
      {"/other/list_sessions", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto command = command_from_target(c.target);
    EXPECT_EQ(command ? std::optional<std::string>(*command) : std::nullopt, c.command);
  }
  // The letter é is two bytes in UTF-8, C3 and A9, and each is escaped by itself.
  EXPECT_EQ(percent_encode("plugin:fs|write_file /tmp/é"), "plugin%3Afs%7Cwrite_file%20%2Ftmp%2F%C3%A9");
  // The text travels as "a%20b%2Fc%25d". percent_decode takes %2F back, so the refusal of an
  // encoded slash belongs to reading a target, not to this function.
  EXPECT_EQ(percent_decode(percent_encode("a b/c%d")).value(), "a b/c%d");
}

// A blank line ends an event and a line feed ends a field, so the one in the payload has to stay a
// JSON escape; a bare one would cut the data in two.
TEST(LoopbackChecks, EventsAreOneServerSentEventEach) {
  JsonObject payload;
  payload.set("note", JsonValue("two\nlines"));
  EXPECT_EQ(server_sent_event("updater://status", JsonValue(payload)),
            "event: updater://status\ndata: {\"note\":\"two\\nlines\"}\n\n");
}

// 64 hexadecimal digits hold 32 bytes. The comparison must also count length: a token one digit
// short, one digit long or empty is refused although the digits it has agree.
TEST(Token, IsFreshHexAndComparedWhole) {
  auto a = random_token_hex();
  auto b = random_token_hex();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(tokens_equal(*a, *a));
  EXPECT_FALSE(tokens_equal(*a, *b));
  EXPECT_FALSE(tokens_equal(a->substr(0, 63), *a));
  EXPECT_FALSE(tokens_equal(*a + "0", *a));
  EXPECT_FALSE(tokens_equal("", *a));
}

}  // namespace
}  // namespace quendrel::shell
