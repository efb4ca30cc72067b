/*
 * Exercises the finding and summarising of Claude Code transcripts against real files in temporary
 * trees. The tests go from the listing of paths, through the summary of one transcript, to full
 * discovery, which joins the two with each file's length and modification time. An unreadable
 * transcript still gets an entry built from its file name, while a file that vanishes partway
 * fails the whole discovery. The last test passes the summaries of one discovery into the next and
 * counts reads through hooks, which must be in place while discovery runs.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude_code_fixture.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"
#include "infrastructure/parsing/source_file.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

using testing::jsonl;
using testing::TempTree;

std::vector<std::string> relative_paths(const std::vector<ClaudeCodeSessionSummary>& summaries) {
  std::vector<std::string> out;
  for (const auto& s : summaries) out.push_back(s.relative_path);
  return out;
}

// Discovers with the default limits and no kept summaries, so it reads the tree afresh; the test
// of kept summaries uses it as the yardstick.
Result<std::vector<ClaudeCodeSessionSummary>> discover(const std::filesystem::path& root) {
  return discover_claude_code_sessions(root, SourceReadLimits{});
}

TEST(ClaudeCodeDiscovery, ListsTranscriptsOneProjectFolderDeep) {
  TempTree tree;
  // Most of these must be passed over: a file directly in the root, one two folders deep, an
  // upper-case or different extension, and a file inside a folder that is itself named dir.jsonl.
  // The name .jsonl is all stem and has no extension, whereas ..jsonl has the stem "." and the
  // extension .jsonl, so it counts.
  for (const char* path :
       {"proj/a.jsonl", "a.jsonl", "proj/sub/a.jsonl", "proj/a.JSONL", "proj/a.json", "proj/.jsonl",
        "proj/..jsonl", "proj/dir.jsonl/f.jsonl", "b/x.jsonl", "a/y.jsonl", "a-b/z.jsonl"}) {
    tree.write(path, "");
  }
  // A link to a transcript and a link to a project folder are both left out quietly; neither makes
  // the listing fail.
  tree.symlink(tree.path("proj/a.jsonl"), "proj/link.jsonl");
  tree.symlink(tree.path("proj"), "linked-proj");
  // The order is by path component, not by plain text: "a" comes before "a-b" as a folder name,
  // although '-' sorts before '/' and a string comparison would put a-b/z.jsonl first.
  const std::vector<std::string> expected = {"a/y.jsonl", "a-b/z.jsonl", "b/x.jsonl", "proj/..jsonl",
                                             "proj/a.jsonl"};

  auto listed = list_claude_code_transcripts(tree.root(), SourceReadLimits{});
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> listed_paths;
  for (const auto& p : *listed) listed_paths.push_back(claude_code_relative_path(tree.root(), p));
  EXPECT_EQ(listed_paths, expected);

  // A trailing slash on the root must not leak into the relative paths or change which files are
  // found.
  for (const auto& root : {tree.root(), std::filesystem::path(tree.root().string() + "/")}) {
    SCOPED_TRACE(root);
    auto found = discover(root);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(relative_paths(*found), expected);
  }
}

TEST(ClaudeCodeDiscovery, RootsThatAreNotProjectFolders) {
  TempTree tree;
  tree.write("x.jsonl", jsonl({R"({"type":"user","sessionId":"s","message":{"content":"hi"}})"}));
  tree.write("x.txt", "");
  tree.symlink(tree.path("x.jsonl"), "link.jsonl");
  tree.fifo("pipe.jsonl");

  // A root that is itself a transcript gives one session, whose relative path is the bare file
  // name because there is no project folder to name.
  auto file = discover(tree.path("x.jsonl"));
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ((*file)[0].relative_path, "x.jsonl");
  EXPECT_EQ((*file)[0].native_id, "s");

  struct Case {
    std::string_view name;
    std::string_view code;
  };
  // A file where the projects folder belongs, and a pipe, are each named
  // for what they are, with their path.
  const Case cases[] = {
      {"x.txt", "claude_code.projects_root_not_folder"},
      {"absent", "source_open"},
      {"link.jsonl", "source_symlink_rejected"},
      {"pipe.jsonl", "source_special_file_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = discover(tree.path(c.name));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().code, c.code);
    // Only these two codes are checked for a path among their details. The pointer is asserted
    // first, since the next line follows it.
    if (c.code == "claude_code.projects_root_not_folder" || c.code == "source_special_file_rejected") {
      ASSERT_NE(found.error().details.find("path"), nullptr);
      EXPECT_EQ(found.error().details.find("path")->as_string(), tree.path(c.name).string());
    }
  }
}

TEST(ClaudeCodeDiscovery, RelativePaths) {
  TempTree tree;
  tree.write("x.jsonl", "");
  tree.mkdir("root");
  struct Case {
    std::filesystem::path root;
    std::filesystem::path file;
    std::string expected;
  };
  // A slash after the root changes nothing, and a file outside the root keeps its full path. In
  // the fourth row the two bytes of the accented letter are valid UTF-8 and stay, while the lone
  // FF byte becomes the replacement character EF BF BD. A root equal to the file gives the file's
  // name.
  const Case cases[] = {
      {tree.path("root"), tree.path("root/p/a.jsonl"), "p/a.jsonl"},
      {tree.path("root/"), tree.path("root/p/a.jsonl"), "p/a.jsonl"},
      {tree.path("root"), "/elsewhere/p/a.jsonl", "/elsewhere/p/a.jsonl"},
      {tree.path("root"), tree.path("root/p/caf\xC3\xA9\xFF.jsonl"), "p/caf\xC3\xA9\xEF\xBF\xBD.jsonl"},
      {tree.path("x.jsonl"), tree.path("x.jsonl"), "x.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(claude_code_relative_path(c.root, c.file), c.expected);
  }
}

TEST(ClaudeCodeDiscovery, SummaryPass) {
  // The three spaces and the line feed shrink to one space, and the text is then cut at 60
  // characters: 40 p, the space and 19 q, followed by an ellipsis.
  const std::string prompt100 = std::string(40, 'p') + "   \n" + std::string(60, 'q');
  // Longer than the cut made to prompts, to show that a title taken from a title record is left at
  // full length.
  const std::string title100(100, 't');
  struct Case {
    std::string_view name;
    std::string content;
    ClaudeCodeTranscriptSummary expected;
  };
  const Case cases[] = {
      {"first session id wins",
       jsonl({R"({"type":"mode","sessionId":"s1"})", R"({"type":"mode","sessionId":"s2"})"}),
       {std::nullopt, "s1", std::nullopt, std::nullopt}},
      {"session_id when sessionId is no string",
       jsonl({R"({"type":"mode","sessionId":1,"session_id":"s3"})"}),
       {std::nullopt, "s3", std::nullopt, std::nullopt}},
      {"last non-blank title record",
       jsonl({R"({"type":"ai-title","aiTitle":"Plan"})", R"({"type":"user","message":{"content":"prompt"}})",
              R"({"type":"custom-title","customTitle":" Final plan "})",
              R"({"type":"ai-title","aiTitle":"   "})"}),
       {std::nullopt, std::nullopt, "Final plan", std::nullopt}},
      {"long title record kept whole",
       jsonl({R"({"type":"ai-title","aiTitle":")" + title100 + R"("})"}),
       {std::nullopt, std::nullopt, title100, std::nullopt}},
      {"first prompt made a title",
       jsonl({R"({"type":"user","message":{"content":)" + testing::json_text(prompt100) + "}}",
              R"({"type":"user","message":{"content":"second"}})"}),
       {std::nullopt, std::nullopt, std::string(40, 'p') + " " + std::string(19, 'q') + "\xE2\x80\xA6",
        std::nullopt}},
      {"records that are no prompt are passed over",
       jsonl(
           {R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
            R"({"type":"user","isMeta":true,"message":{"content":[{"type":"text","text":"meta array"}]}})",
            R"({"type":"user","origin":{"kind":"task"},"message":{"content":"task"}})",
            R"({"type":"user","message":{"content":[{"type":"text","text":"see"},{"type":"tool_result"}]}})",
            R"({"type":"user","message":{"content":[{"type":"text","text":" \t"},{"type":"text","text":""}]}})",
            R"({"type":"user","message":{"content":"  "}})",
            R"({"type":"assistant","message":{"content":"assistant"}})",
            R"({"type":"user","origin":{"kind":"human"},"message":{"content":[{"type":"image"},{"type":"text","text":" "},{"type":"text","text":"real  prompt"}]}})"}),
       {std::nullopt, std::nullopt, "real prompt", std::nullopt}},
      {"first valid time and first cwd",
       jsonl({R"({"type":"mode","timestamp":"soon","cwd":7})",
              R"({"type":"x","timestamp":"2025-01-02T03:04:05.6789Z","cwd":"/w"})",
              R"({"type":"y","timestamp":"2025-01-02T04:00:00Z","cwd":"/v"})"}),
       {1735787045678ULL, std::nullopt, std::nullopt, "/w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const auto file = tree.write("p/t.jsonl", c.content);
    auto summary = summarize_claude_code_transcript(file, SourceReadLimits{});
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(*summary, c.expected);
  }
}

TEST(ClaudeCodeDiscovery, FallsBackToTheFileStem) {
  TempTree tree;
  // The first line alone would give an id, a folder and a title, but the broken third line makes
  // the summary fail and nothing read before it is used.
  const std::string broken =
      jsonl({R"({"type":"user","sessionId":"s","cwd":"/w","message":{"content":"hi"}})", "{}", "{broken"});
  tree.write("proj/abc.jsonl", broken);
  tree.write(
      "proj/def.jsonl",
      jsonl({R"({"type":"user","cwd":"/w","timestamp":"2025-01-02T03:04:05Z","message":{"content":"hi"}})"}));
  ASSERT_TRUE(tree.set_mtime("proj/abc.jsonl", 1700000000, 123456789));

  auto found = discover(tree.root());
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  // Discovery still succeeds and lists the file under its stem, with no start time, title or
  // folder. Length and modification time come from the file system, so they survive; 123456789
  // nanoseconds become 123 milliseconds.
  const ClaudeCodeSessionSummary unreadable{"proj/abc.jsonl", "abc",        broken.size(),
                                            1700000000123ULL, std::nullopt, std::nullopt,
                                            std::nullopt,     "abc",        false};
  EXPECT_EQ((*found)[0], unreadable);
  // This transcript reads well and merely lacks a session id, so only the id falls back to the
  // stem and the other values are kept.
  const ClaudeCodeSessionSummary& unnamed = (*found)[1];
  EXPECT_EQ(unnamed.native_id, "def");
  EXPECT_FALSE(unnamed.native_id_from_transcript);
  EXPECT_EQ(unnamed.started_at, 1735787045000ULL);
  EXPECT_EQ(unnamed.title, "hi");
  EXPECT_EQ(unnamed.working_directory, "/w");
}

// Claude Code writes each sub-agent's transcript beside the main one under
// the main session's id; the summaries keep what tells the main one apart.
TEST(ClaudeCodeDiscovery, SubAgentTranscriptBesideTheMainOne) {
  TempTree tree;
  tree.write(
      "proj/agent-1a2b3c4d.jsonl",
      jsonl({R"({"type":"user","sessionId":"main-id","isSidechain":true,"message":{"content":"Warmup"}})"}));
  tree.write("proj/main-id.jsonl",
             jsonl({R"({"type":"user","sessionId":"main-id","message":{"content":"The real question"}})"}));
  auto found = discover(tree.root());
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  // "agent-" sorts before "main-id", which fixes the two positions used here.
  const auto& agent = (*found)[0];
  const auto& main = (*found)[1];
  EXPECT_EQ(agent.native_id, "main-id");
  // Both summaries carry the id main-id, so the id alone cannot separate them. The stem can: it
  // equals the id for the main transcript and differs for the sub-agent's.
  EXPECT_EQ(agent.file_stem, "agent-1a2b3c4d");
  EXPECT_TRUE(agent.native_id_from_transcript);
  EXPECT_EQ(main.native_id, "main-id");
  EXPECT_EQ(main.file_stem, "main-id");
  EXPECT_TRUE(main.native_id_from_transcript);
  EXPECT_EQ(main.title, "The real question");
}

TEST(ClaudeCodeDiscovery, ModificationTimes) {
  struct Case {
    std::int64_t seconds;
    long nanoseconds;
    std::optional<std::uint64_t> expected;
  };
  // Nanoseconds are cut, so 999999999 gives 999 and does not carry into the next second. The epoch
  // itself is a real time, 0, and not an absent one. Half a second before it has no unsigned value
  // and gives none.
  const Case cases[] = {
      {1700000000, 999999999, 1700000000999ULL},
      {0, 0, 0},
      {-1, 500000000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    TempTree tree;
    tree.write("p/a.jsonl", "");
    // The skip leaves the whole test, so later rows are not tried either.
    if (!tree.set_mtime("p/a.jsonl", c.seconds, c.nanoseconds))
      GTEST_SKIP() << "the file system refuses the time";
    auto found = discover(tree.root());
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].modified_at, c.expected);
    EXPECT_EQ((*found)[0].byte_length, 0u);
  }
}

TEST(ClaudeCodeDiscovery, TranscriptGoneBeforeItsMetadataIsRead) {
  TempTree tree;
  // This file needs content, because the hook fires on reads, and its name must sort before
  // b.jsonl so that it is read first.
  tree.write("p/a.jsonl", jsonl({R"({"type":"user","sessionId":"s","message":{"content":"hi"}})"}));
  tree.write("p/b.jsonl", "{}\n");
  // While the first transcript is summarised, the second disappears.
  ScopedSourceReadHooks hooks(
      {[&](std::uint64_t) { std::filesystem::remove(tree.path("p/b.jsonl")); }, nullptr});
  // The listing has already named b.jsonl when it goes, so its absence is an error of the whole
  // discovery and not a shorter list.
  auto found = discover(tree.root());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().code, "claude_code.source_metadata_failed");
  EXPECT_EQ(found.error().component, "claude_code_jsonl");
  EXPECT_EQ(found.error().category, ErrorCategory::Io);
  EXPECT_EQ(found.error().message,
            "A Claude Code transcript could not be inspected: No such file or directory");
  EXPECT_FALSE(found.error().retryable);
}

// A second discovery with the summaries of the first reads only the
// transcripts whose file is no longer as it was, and finds what a discovery
// without them finds.
TEST(ClaudeCodeDiscovery, KeptSummariesSpareOnlyTranscriptsFoundAsTheyWere) {
  // The titles used below all have ten characters, so swapping one for another keeps the file's
  // length and leaves only other signs of a change.
  const auto transcript = [](std::string_view title) {
    return jsonl({R"({"type":"user","sessionId":"s","message":{"content":"first prompt"}})",
                  R"({"type":"ai-title","aiTitle":")" + std::string(title) + R"("})"});
  };
  constexpr std::int64_t kWritten = 1700000000;
  struct Case {
    std::string_view name;
    std::function<void(const TempTree&)> change;
    bool read_again;
    std::vector<std::string> kept_after;  // relative to the root
  };
  const std::vector<std::string> both = {"p/a.jsonl", "p/b.jsonl"};
  const Case cases[] = {
      {"nothing changed", [](const TempTree&) {}, false, both},
      {"rewritten to the same length, written later",
       [&](const TempTree& tree) {
         tree.write("p/a.jsonl", transcript("Plan gamma"));
         tree.set_mtime("p/a.jsonl", kWritten + 1, 0);
       },
       true, both},
      {"written anew under its name, same length and time",
       [&](const TempTree& tree) {
         // The new file takes over the name with the same length and the same time, so a check of
         // those two alone would wrongly reuse the old summary.
         tree.write("p/a.next", transcript("Plan gamma"));
         tree.set_mtime("p/a.next", kWritten, 0);
         std::filesystem::rename(tree.path("p/a.next"), tree.path("p/a.jsonl"));
       },
       true, both},
      {"grown", [](const TempTree& tree) { tree.append("p/a.jsonl", "{\"type\":\"mode\"}\n"); }, true, both},
      {"removed",
       [](const TempTree& tree) { std::filesystem::remove(tree.path("p/a.jsonl")); },
       false,
       {"p/b.jsonl"}},
      {"broken after the first look",
       [](const TempTree& tree) {
         // The file is read again because it changed, but it no longer yields a summary worth
         // keeping, so its old entry must go as well.
         tree.append("p/a.jsonl", "{broken\n");
         tree.set_mtime("p/a.jsonl", kWritten + 1, 0);
       },
       true,
       {"p/b.jsonl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.write("p/a.jsonl", transcript("Plan alpha"));
    tree.write("p/b.jsonl", transcript("Plan other"));
    for (const char* name : {"p/a.jsonl", "p/b.jsonl"}) {
      if (!tree.set_mtime(name, kWritten, 0)) GTEST_SKIP() << "the file system refuses the time";
    }
    // The first discovery fills this map and the second both consults and updates it, which is why
    // its content is examined again at the end.
    KeptClaudeCodeSummaries kept;
    ASSERT_TRUE(discover_claude_code_sessions(tree.root(), SourceReadLimits{}, kept).has_value());
    ASSERT_EQ(kept.size(), 2u);

    c.change(tree);
    std::uint64_t blocks_read = 0;
    // Declared outside the block so that the result outlives the hooks, which must be gone before
    // the comparison discovery below does its own reads.
    Result<std::vector<ClaudeCodeSessionSummary>> again = std::vector<ClaudeCodeSessionSummary>{};
    {
      // Hooks keep the discovery on this thread, so they see each read.
      ScopedSourceReadHooks count({[&](std::uint64_t) { ++blocks_read; }, nullptr});
      again = discover_claude_code_sessions(tree.root(), SourceReadLimits{}, kept);
    }
    ASSERT_TRUE(again.has_value());
    // Only whether anything was read matters, since the number of blocks depends on how the reader
    // splits a file.
    EXPECT_EQ(blocks_read > 0, c.read_again);
    // Whatever was reused, the outcome must equal that of a discovery that starts from nothing.
    EXPECT_EQ(*again, *discover(tree.root()));
    std::vector<std::string> kept_after;
    for (const auto& [path, summary] : kept)
      kept_after.push_back(claude_code_relative_path(tree.root(), path));
    // Sorted so that the comparison does not depend on the order in which the map yields its
    // entries.
    std::sort(kept_after.begin(), kept_after.end());
    EXPECT_EQ(kept_after, c.kept_after);
  }
}

}  // namespace
}  // namespace quendrel
