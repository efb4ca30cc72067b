#include "platform/shell/plugin_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs/file_descriptor.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/save_notes.h"
#include "reply_recorder.h"
#include "support/ended_process.h"
#include "support/gate.h"
#include "support/small_file_system.h"
#include "support/temp_tree.h"

namespace quendrel::shell {
namespace {

using quendrel::testing::names_in;
using quendrel::testing::read_file_bytes;
using namespace std::chrono_literals;

class ShellPluginsTest : public ::testing::Test {
 protected:
  // The jobs refer to the plugins, which go before the workers do: the
  // workers end first, as in the shell.
  ~ShellPluginsTest() override { tasks_.shut_down(); }

  InvokeReply call(std::string command, JsonValue arguments, InvokeHeaders headers = {}) {
    InvokeRequest request;
    request.command = std::move(command);
    request.payload = std::move(arguments);
    request.headers = std::move(headers);
    return send(std::move(request));
  }

  InvokeReply write(std::string command, std::string bytes, const std::string& path) {
    InvokeRequest request;
    request.command = std::move(command);
    request.payload = InvokeBytes{std::move(bytes)};
    request.headers["path"] = path;
    request.headers["options"] = "{}";
    return send(std::move(request));
  }

  InvokeReply send(InvokeRequest request) {
    testing::ReplyRecorder recorder;
    std::string command = request.command;
    plugins_.handle(std::move(request), recorder.responder(command));
    return recorder.first().value_or(InvokeReply{false, JsonValue("no reply")});
  }

  static JsonValue parse(std::string_view text) { return parse_json_text(text).value(); }

  std::string folder_ = ::testing::TempDir() + "/plugins-" + std::to_string(::getpid());
  ScriptedDialogs dialogs_{{JsonValue(folder_ + "/one.md"), JsonValue(JsonArray{JsonValue("/a"), JsonValue("/b")}),
                            JsonValue(JsonArray{JsonValue("/a"), JsonValue("/b")})}};
  TaskRuntime tasks_{2};
  ShellPlugins plugins_{dialogs_, tasks_};
};

TEST_F(ShellPluginsTest, RefusesMalformedArgumentsAndOtherCommands) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* refusal;
  };
  const Case kCases[] = {
      {"plugin:shell|open", "{}", "Command plugin:shell|open is not allowed"},
      {"plugin:event|emit", R"({"event":"a"})", "Command plugin:event|emit is not allowed"},
      {"plugin:fs|read_file", "{}", "Command plugin:fs|read_file is not allowed"},
      {"plugin:dialog|message", "{}", "Command plugin:dialog|message is not allowed"},
      {"plugin:updater|check", "{}", "Command plugin:updater|check is not allowed"},
      {"plugin:os|Locale", "{}", "Command plugin:os|Locale is not allowed"},
      {"plugin:event|listen", R"({"handler":1})",
       "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"},
      {"plugin:event|listen", R"({"event":"bad name","handler":1})",
       "invalid args `event` for command `plugin:event|listen`: event names may only hold letters, digits and - / : _"},
      {"plugin:event|listen", R"({"event":"a://b","handler":"1"})",
       "invalid args `handler` for command `plugin:event|listen`: invalid type: string \"1\", expected u64"},
      {"plugin:event|unlisten", R"({"event":"a://b"})",
       "invalid args `eventId` for command `plugin:event|unlisten`: command plugin:event|unlisten missing required key eventId"},
      {"plugin:dialog|open", R"({"options":{"directory":"yes"}})",
       "invalid args `options` for command `plugin:dialog|open`: `directory`: invalid type: string \"yes\", expected a boolean"},
      {"plugin:dialog|save", R"({"options":{"filters":[{"name":"Markdown"}]}})",
       "invalid args `options` for command `plugin:dialog|save`: `filters`: missing field `extensions`"},
      {"plugin:dialog|save", R"({"options":[]})",
       "invalid args `options` for command `plugin:dialog|save`: invalid type: sequence, expected a dialog options object"},
      {"plugin:fs|write_file", R"({"path":"/tmp/x","data":[1,2]})",
       "invalid args `data` for command `plugin:fs|write_file`: the file's bytes must be sent as the request body"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
    auto reply = call(c.command, parse(c.arguments));
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value(), JsonValue(c.refusal));
  }
  EXPECT_TRUE(dialogs_.calls().empty());
}

TEST_F(ShellPluginsTest, DialogsAnswerTheShapesThePageReads) {
  auto saved = call("plugin:dialog|save",
                    parse(R"({"options":{"defaultPath":"x.md","filters":[{"name":"Markdown","extensions":["md"]}]}})"));
  EXPECT_TRUE(saved.resolved);
  EXPECT_EQ(saved.value(), JsonValue(folder_ + "/one.md"));
  auto single = call("plugin:dialog|open", parse(R"({"options":{"directory":true,"multiple":false}})"));
  EXPECT_EQ(single.value(), JsonValue("/a"));
  auto several = call("plugin:dialog|open", parse(R"({"options":{"multiple":true,"title":"Pick"}})"));
  EXPECT_EQ(several.value(), parse(R"(["/a","/b"])"));
  auto cancelled = call("plugin:dialog|open", parse("{}"));
  EXPECT_TRUE(cancelled.resolved);
  EXPECT_EQ(cancelled.value(), JsonValue());

  auto calls = dialogs_.calls();
  ASSERT_EQ(calls.size(), 4u);
  SaveDialogOptions save;
  save.default_path = "x.md";
  save.filters = {FileFilter{"Markdown", {"md"}}};
  EXPECT_EQ(std::get<SaveDialogOptions>(calls[0]), save);
  OpenDialogOptions folder;
  folder.directory = true;
  EXPECT_EQ(std::get<OpenDialogOptions>(calls[1]), folder);
  EXPECT_EQ(std::get<OpenDialogOptions>(calls[2]).title, "Pick");
}

TEST_F(ShellPluginsTest, WritesOnlyTheFileTheSaveDialogAnswered) {
  std::filesystem::create_directories(folder_);
  const std::string chosen = folder_ + "/one.md";
  EXPECT_FALSE(write("plugin:fs|write_file", "x", chosen).resolved);  // no dialog yet
  ASSERT_TRUE(call("plugin:dialog|save", parse("{}")).resolved);

  struct Case {
    const char* command;
    std::string header;
    const char* bytes;
    bool accepted;
  };
  const Case kCases[] = {
      {"plugin:fs|write_file", folder_ + "/two.md", "a", false},
      {"plugin:fs|write_file", folder_ + "/one.md%", "a", false},
      {"plugin:fs|write_text_file", folder_ + "%2Fone.md", "# Text\n", true},  // encoded, same path
      {"plugin:fs|write_file", chosen, "b", false},  // used up
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    auto reply = write(c.command, c.bytes, c.header);
    EXPECT_EQ(reply.resolved, c.accepted) << to_json_text(reply.value());
    if (c.accepted) {
      EXPECT_EQ(reply.value(), JsonValue());
    }
  }
  std::ifstream in(chosen);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "# Text\n");
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/two.md"));

  InvokeRequest no_header;
  no_header.command = "plugin:fs|write_file";
  no_header.payload = InvokeBytes{"x"};
  EXPECT_EQ(send(std::move(no_header)).value(),
            JsonValue("invalid args `path` for command `plugin:fs|write_file`: the request has no path header"));
  std::filesystem::remove_all(folder_);
}

TEST_F(ShellPluginsTest, ListenAnswersFreshIdsAndUnlistenNull) {
  auto first = call("plugin:event|listen", parse(R"({"event":"updater://status","target":{"kind":"Any"},"handler":7})"));
  auto second = call("plugin:event|listen", parse(R"({"event":"updater://status","handler":8})"));
  ASSERT_TRUE(first.value().is_unsigned());
  ASSERT_TRUE(second.value().is_unsigned());
  EXPECT_NE(first.value(), second.value());
  auto removed = call("plugin:event|unlisten", parse(R"({"event":"updater://status","eventId":1})"));
  EXPECT_TRUE(removed.resolved);
  EXPECT_EQ(removed.value(), JsonValue());
}

TEST(SystemLocale, TakesThePosixLocaleAsATag) {
  struct Case {
    const char* value;
    std::optional<std::string> tag;
  };
  const Case kCases[] = {
      {"zh_CN.UTF-8", "zh-CN"}, {"en_US.utf8@euro", "en-US"}, {"de", "de"}, {"C", std::nullopt},
      {"POSIX", std::nullopt},  {"C.UTF-8", std::nullopt},     {"", std::nullopt}, {"x y", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(locale_tag_from_posix(c.value), c.tag);
  }
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "zh_SG.UTF-8", 1);
  ::setenv("LANG", "en_GB.UTF-8", 1);
  EXPECT_EQ(system_locale_tag(), "zh-SG");
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  EXPECT_EQ(system_locale_tag(), "fr-FR");
}

TEST(ScriptedDialogs, AnswersInOrderThenDefaults) {
  ScriptedDialogs dialogs({JsonValue(true), JsonValue(false), JsonValue(""), JsonValue(JsonArray{JsonValue(1)}),
                           JsonValue("/tmp/a")});
  MessageDialog alert{MessageDialogKind::warning, "t", "x", MessageDialogButtons{"Quit", "Reset"}};
  EXPECT_TRUE(dialogs.show_message(alert));
  EXPECT_FALSE(dialogs.show_message(alert));
  EXPECT_EQ(dialogs.choose_save({}), std::nullopt);  // an empty path cancels
  EXPECT_EQ(dialogs.choose_open({}), std::nullopt);  // not a path
  EXPECT_EQ(dialogs.choose_save({}), "/tmp/a");
  // Past the list: choosers cancel and message dialogs take their default.
  EXPECT_FALSE(dialogs.show_message(alert));
  EXPECT_EQ(dialogs.choose_open({}), std::nullopt);
  EXPECT_EQ(dialogs.calls().size(), 7u);
  EXPECT_EQ(std::get<MessageDialog>(dialogs.calls()[0]), alert);
}


TEST(SaveDialogAnswer, AddsTheFiltersExtensionToANameWithout) {
  const std::vector<FileFilter> markdown{{"Markdown", {"md"}}};
  struct Case {
    const char* chosen;
    const char* path;
  };
  const Case kCases[] = {
      {"/home/u/notes", "/home/u/notes.md"},
      {"/home/u/notes.", "/home/u/notes.md"},
      {"/home/u/notes.md", "/home/u/notes.md"},
      {"/home/u/notes.txt", "/home/u/notes.txt"},
      {"/home/u/.notes", "/home/u/.notes.md"},
      {"/home/u.d/notes", "/home/u.d/notes.md"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.chosen);
    EXPECT_EQ(path_with_default_extension(c.chosen, markdown), c.path);
  }
  EXPECT_EQ(path_with_default_extension("/home/u/notes", {}), "/home/u/notes");
}

class WholeFileWrite : public ::testing::Test {
 protected:
  quendrel::testing::TempTree tree_;
  const std::filesystem::path& folder_ = tree_.root();
};

TEST_F(WholeFileWrite, ReplacesTheFileWholeAndKeepsItsMode) {
  const auto target = folder_ / "export.md";
  ASSERT_TRUE(write_whole_file(target, "first").has_value());
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            static_cast<std::filesystem::perms>(0666 & ~mask));
  std::filesystem::permissions(target, static_cast<std::filesystem::perms>(0640));
  ASSERT_TRUE(write_whole_file(target, "second, longer").has_value());
  EXPECT_EQ(read_file_bytes(target), "second, longer");
  EXPECT_EQ(std::filesystem::status(target).permissions(), static_cast<std::filesystem::perms>(0640));
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"export.md"});

  // A folder in the way, or a folder that is not there, fails and leaves nothing.
  std::filesystem::create_directory(folder_ / "taken");
  EXPECT_FALSE(write_whole_file(folder_ / "taken", "x").has_value());
  EXPECT_FALSE(write_whole_file(folder_ / "missing" / "x.md", "x").has_value());
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"export.md", "taken"}));
}

TEST_F(WholeFileWrite, AFullDiskLeavesTheOldFileAndNoTemporaryFile) {
  quendrel::testing::SmallFileSystem disk(folder_, "64k");
  if (!disk.mounted()) GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
  const auto target = folder_ / "export.docx";
  ASSERT_TRUE(write_whole_file(target, "the old document").has_value());
  auto written = write_whole_file(target, std::string(256 * 1024, 'x'));
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("No space left on device"), std::string::npos) << written.error();
  EXPECT_EQ(read_file_bytes(target), "the old document");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"export.docx"});
}

// Names the page may give a save, up to the longest one file name takes:
// the temporary name beside it shortens the name inside it, at a character
// boundary, and the save lands under the name chosen.
TEST_F(WholeFileWrite, SavesUnderTheLongestNamesAFolderTakes) {
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\xE4\xBC\x9A";  // the page's longest: 80 characters and ".md"
  const std::string kNames[] = {
      cjk + ".md",                                    // 243 bytes
      std::string(239, 'n'),                          // 239
      std::string(251, 'n') + ".md",                  // 254
      std::string(250, 'n') + ".docx",                // 255
      "\xF0\x9F\xA6\xA2" + std::string(248, 'h') + ".md",  // 255, a four-byte character first
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    const auto notes = folder_ / "notes";
    std::filesystem::create_directories(notes);
    ::quendrel::shell::WholeFileWrite how;
    how.notes_folder = notes;
    auto written = write_whole_file((folder_ / name).string(), "the export", how);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_file_bytes(folder_ / name), "the export");
    std::vector<std::string> expected = {name, "notes"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder_), expected);
    EXPECT_EQ(names_in(notes), std::vector<std::string>{});
    std::filesystem::remove(folder_ / name);
  }
}

// The temporary name of a save fits one file name whatever the name, the
// process id and the serial, and keeps as much of the name as fits, cut
// between two characters; a name with room to spare is kept whole.
TEST(TemporarySaveName, FitsOneFileNameAndCutsBetweenCharacters) {
  EXPECT_EQ(temporary_save_name("export.md", 4242, 7), ".export.md.part-4242-7");
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xE4\xBC\x9A";
  struct Case {
    std::string name;
    std::uint64_t process_id;
    std::uint64_t serial;
  };
  const Case kCases[] = {
      {cjk, 4194304, 1},
      {cjk, 18446744073709551615ULL, 18446744073709551615ULL},
      {std::string(255, 'n'), 1, 1},
      {"\xF0\x9F\xA6\xA2" + std::string(251, 'h'), 99999, 12},
      {"\xFF\xFE" + std::string(253, 'b'), 7, 3},  // bytes that are no UTF-8 count one each
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes, process " + std::to_string(c.process_id));
    const std::string suffix = ".part-" + std::to_string(c.process_id) + "-" + std::to_string(c.serial);
    const std::string temporary = temporary_save_name(c.name, c.process_id, c.serial);
    EXPECT_LE(temporary.size(), 255u);
    ASSERT_TRUE(temporary.starts_with(".") && temporary.ends_with(suffix)) << temporary;
    const std::string kept = temporary.substr(1, temporary.size() - 1 - suffix.size());
    EXPECT_TRUE(c.name.starts_with(kept));
    EXPECT_GT(kept.size() + 4, 255 - 1 - suffix.size()) << "more was cut than needed";
    if (kept.size() < c.name.size()) {
      const auto next = static_cast<unsigned char>(c.name[kept.size()]);
      EXPECT_NE(next & 0xC0, 0x80) << "cut inside a character";
    }
  }
}

// A write given up (the end of the process overtook it) leaves the target
// as it was and nothing beside it; while it runs, its note in the notes'
// folder names its temporary file, and goes with it.
TEST_F(WholeFileWrite, AWriteGivenUpLeavesTheOldFileAndNoTraceAnywhere) {
  const auto target = folder_ / "export.docx";
  const auto notes = folder_ / "notes";
  std::filesystem::create_directory(notes);
  ASSERT_TRUE(write_whole_file(target, "the old document").has_value());
  int asked = 0;
  std::vector<std::string> noted;
  ::quendrel::shell::WholeFileWrite how;
  how.notes_folder = notes;
  // Gives up before the last slice, having looked at the note meanwhile.
  how.give_up = [&] {
    if (++asked == 3) noted = names_in(notes);
    return asked > 3;
  };
  auto written = write_whole_file(target.string(), std::string(12u << 20, 'x'), how);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("Operation canceled"), std::string::npos) << written.error();
  EXPECT_EQ(read_file_bytes(target), "the old document");
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"export.docx", "notes"}));
  EXPECT_EQ(names_in(notes), std::vector<std::string>{});
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_TRUE(noted.front().starts_with(".save-" + std::to_string(::getpid()) + "-")) << noted.front();
}

// A save of 10 MiB to `target`, noted in `notes`, that stops between its
// first two slices, its temporary file made, until the test lets it go (at
// the latest as this goes).
class SaveHeldInItsWrite {
 public:
  SaveHeldInItsWrite(LiveSaves& saves, LiveSaves::Answer answer, const std::filesystem::path& target,
                     const std::filesystem::path& notes) {
    how_.notes_folder = notes;
    how_.live = saves.begin(std::move(answer));
    if (!how_.live) return;
    // Asked first before the temporary file is made, then between slices.
    how_.give_up = [this] {
      if (++asked_ == 2) {
        inside_.open();
        let_go_.wait();
      }
      return how_.live->given_up();
    };
    written_ = std::async(std::launch::async, [this, target] {
      return write_whole_file(target.string(), std::string(10u << 20, 's'), how_);
    });
  }
  ~SaveHeldInItsWrite() { let_go_.open(); }
  SaveHeldInItsWrite(const SaveHeldInItsWrite&) = delete;
  SaveHeldInItsWrite& operator=(const SaveHeldInItsWrite&) = delete;

  bool begun() const { return how_.live != nullptr; }
  void wait_inside() const { inside_.wait(); }
  // Lets the write go on and answers how it ended.
  tl::expected<void, std::string> let_go() {
    let_go_.open();
    return written_.get();
  }

 private:
  quendrel::testing::Gate inside_;
  quendrel::testing::Gate let_go_;
  ::quendrel::shell::WholeFileWrite how_;
  int asked_ = 0;
  // Last, so that it is waited for first, once the gate is open.
  std::future<tl::expected<void, std::string>> written_;
};

// The end settles the saves whose workers cannot end them in time: one
// whose worker sits in a slow call (here, held between two slices) is given
// up, its temporary file and its note removed by the end itself and never
// put in place afterwards; one whose file is in place already is answered
// done; a save asked for afterwards is refused.
TEST(LiveSaves, TheEndGivesUpWhatIsNotInPlaceAndRemovesWhatItMade) {
  quendrel::testing::TempTree tree;
  const auto notes = tree.mkdir("data");
  const auto user = tree.mkdir("user");
  LiveSaves saves;
  std::vector<std::string> answers;
  const auto answer_as = [&](std::string name) {
    return [&answers, name](LiveSaves::Outcome outcome) {
      answers.push_back(name + (outcome == LiveSaves::Outcome::in_place ? " in place" : " given up"));
    };
  };

  auto placed = saves.begin(answer_as("placed"));
  ASSERT_NE(placed, nullptr);
  ::quendrel::shell::WholeFileWrite placed_how;
  placed_how.live = placed;
  ASSERT_TRUE(write_whole_file((user / "placed.md").string(), "whole", placed_how).has_value());

  SaveHeldInItsWrite stuck(saves, answer_as("stuck"), user / "stuck.md", notes);
  ASSERT_TRUE(stuck.begun());
  stuck.wait_inside();
  ASSERT_EQ(names_in(notes).size(), 1u);
  ASSERT_EQ(names_in(user).size(), 2u);

  SaveRemoval removal(saves.give_up_all(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(removal.wait_until(std::chrono::steady_clock::now() + 30s)) << "the removal never ended";
  EXPECT_EQ(names_in(notes), std::vector<std::string>{}) << "the end left the note";
  EXPECT_EQ(names_in(user), std::vector<std::string>{"placed.md"}) << "the end left the temporary file";
  EXPECT_EQ(answers, (std::vector<std::string>{"placed in place", "stuck given up"}));
  EXPECT_EQ(saves.begin(answer_as("late")), nullptr);

  const auto written = stuck.let_go();
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("Operation canceled"), std::string::npos) << written.error();
  EXPECT_EQ(names_in(user), std::vector<std::string>{"placed.md"});
  EXPECT_EQ(read_file_bytes(user / "placed.md"), "whole");
}

// Each save's file calls are its own: while one save sits in a slow call
// (the making of its temporary file, or its rename), the end still gives
// up every other one and removes what it made, and deals with the busy one
// when it comes out: given up in its open, it removes the file it made
// itself; renamed, it is in place. A save whose open found its temporary
// name taken (a file of an earlier process) made nothing, and the end
// removes nothing of it.
TEST(LiveSaves, TheEndRemovesWhatEachSaveMadeAndNothingElse) {
  enum class Doing { slow_open, slow_rename, open_of_a_taken_name };
  struct Case {
    const char* what;
    Doing doing;
    int result;                          // of the call of its own save
    std::vector<std::string> answered;   // by the end
    std::vector<std::string> left;       // in the user's folder, at last
  };
  const std::string own_temporary = temporary_save_name("own.md", 1, 1);
  const Case kCases[] = {
      {"in a slow open", Doing::slow_open, ECANCELED, {"other given up"}, {}},
      {"in a slow rename", Doing::slow_rename, 0, {"other given up"}, {"own.md"}},
      {"after an open of a taken name", Doing::open_of_a_taken_name, EEXIST, {"other given up", "own given up"},
       {own_temporary}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    quendrel::testing::TempTree tree;
    const auto notes = tree.mkdir("data");
    const auto user = tree.mkdir("user");
    const auto create = [](const std::filesystem::path& path) {
      const ::quendrel::fs::UniqueFd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      return made ? 0 : errno;
    };
    LiveSaves saves;
    std::vector<std::string> answers;
    const auto answer_as = [&answers](std::string name) {
      return [&answers, name](LiveSaves::Outcome outcome) {
        answers.push_back(name + (outcome == LiveSaves::Outcome::in_place ? " in place" : " given up"));
      };
    };

    // Another save, its temporary file made and noted.
    auto other = saves.begin(answer_as("other"));
    ASSERT_NE(other, nullptr);
    const auto other_temporary = user / temporary_save_name("other.md", 1, 2);
    const auto other_note = tree.write("data/.save-1-2", other_temporary.string());
    ASSERT_EQ(other->make_temporary(other_temporary, other_note, [&] { return create(other_temporary); }), 0);

    auto own = saves.begin(answer_as("own"));
    ASSERT_NE(own, nullptr);
    const auto temporary = user / own_temporary;
    quendrel::testing::Gate inside;
    quendrel::testing::Gate let_go;
    std::future<int> busy;
    switch (c.doing) {
      case Doing::slow_open:
        busy = std::async(std::launch::async, [&] {
          return own->make_temporary(temporary, std::nullopt, [&] {
            inside.open();
            let_go.wait();
            return create(temporary);
          });
        });
        break;
      case Doing::slow_rename:
        ASSERT_EQ(own->make_temporary(temporary, std::nullopt, [&] { return create(temporary); }), 0);
        busy = std::async(std::launch::async, [&] {
          return own->put_in_place([&] {
            inside.open();
            let_go.wait();
            return ::rename(temporary.c_str(), (user / "own.md").c_str()) == 0 ? 0 : errno;
          });
        });
        break;
      case Doing::open_of_a_taken_name:
        tree.write("user/" + own_temporary, "an earlier process's");
        EXPECT_EQ(own->make_temporary(temporary, std::nullopt, [&] { return create(temporary); }), EEXIST);
        inside.open();
        break;
    }
    const quendrel::testing::Gate::OpenOnExit opened{let_go};
    inside.wait();

    SaveRemoval removal(saves.give_up_all(std::chrono::steady_clock::now() + 100ms));
    EXPECT_TRUE(removal.wait_until(std::chrono::steady_clock::now() + 30s)) << "the removal never ended";
    EXPECT_EQ(answers, c.answered);
    EXPECT_FALSE(std::filesystem::exists(other_temporary)) << "the end left the other save's temporary file";
    EXPECT_EQ(names_in(notes), std::vector<std::string>{}) << "the end left the other save's note";

    let_go.open();
    if (busy.valid()) {
      EXPECT_EQ(busy.get(), c.result);
    }
    EXPECT_EQ(names_in(user), c.left);
    EXPECT_TRUE(saves.begin(answer_as("late")) == nullptr) << "a save was taken after the end";
  }
}

// A save that the end gave up may end before the end's removal comes to it:
// its job removes its temporary file and its note, and from then on that
// name may be anyone's. The removal leaves what it finds there.
TEST(LiveSaves, TheRemovalLeavesTheNameOfASaveThatEndedMeanwhile) {
  quendrel::testing::TempTree tree;
  const auto notes = tree.mkdir("data");
  const auto user = tree.mkdir("user");
  LiveSaves saves;
  std::vector<LiveSaves::Outcome> answers;
  SaveHeldInItsWrite saving(saves, [&answers](LiveSaves::Outcome outcome) { answers.push_back(outcome); },
                            user / "kept.md", notes);
  ASSERT_TRUE(saving.begun());
  saving.wait_inside();
  const std::vector<std::string> made = names_in(user);
  ASSERT_EQ(made.size(), 1u) << "the save made no temporary file";
  ASSERT_EQ(names_in(notes).size(), 1u) << "the save wrote no note";

  std::vector<MadeBySave> given_up = saves.give_up_all(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(answers, std::vector<LiveSaves::Outcome>{LiveSaves::Outcome::given_up});
  const auto written = saving.let_go();
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("Operation canceled"), std::string::npos) << written.error();
  EXPECT_EQ(names_in(user), std::vector<std::string>{}) << "the save's job left its temporary file";
  EXPECT_EQ(names_in(notes), std::vector<std::string>{}) << "the save's job left its note";

  tree.write("user/" + made.front(), "kept by the user");
  SaveRemoval removal(std::move(given_up));
  EXPECT_TRUE(removal.wait_until(std::chrono::steady_clock::now() + 30s)) << "the removal never ended";
  ASSERT_TRUE(std::filesystem::exists(user / made.front())) << "the end removed a file that was no longer the save's";
  EXPECT_EQ(read_file_bytes(user / made.front()), "kept by the user");
}

// A start removes what the notes of ended processes name, and trusts a note
// with nothing else: not another file of the user's, not another save's
// temporary file, not a relative path; the notes of a process that runs
// stay with what they name.
TEST(SaveNotes, AStartRemovesOnlyTheTemporaryFilesThatNotesOfEndedProcessesName) {
  quendrel::testing::TempTree tree;
  const auto notes = tree.mkdir("data");
  const auto user = tree.mkdir("user");
  const std::string ended = std::to_string(quendrel::testing::ended_process_id());
  auto note = [&](const std::string& name, const std::string& names) { tree.write("data/" + name, names); };
  const auto temporary = tree.write("user/.export.md.part-" + ended + "-1", "half");
  note(".save-" + ended + "-1", temporary.string());
  tree.write("user/precious.md", "the user's own");
  note(".save-" + ended + "-2", (user / "precious.md").string());
  tree.write("user/.other.md.part-" + ended + "-9", "another save's");
  note(".save-" + ended + "-3", (user / (".other.md.part-" + ended + "-9")).string());
  tree.write("user/.relative.md.part-" + ended + "-4", "named relatively");
  note(".save-" + ended + "-4", ".relative.md.part-" + ended + "-4");
  // Process 1 always runs.
  tree.write("user/.running.md.part-1-5", "being written");
  note(".save-1-5", (user / ".running.md.part-1-5").string());
  // This process's id: a note that this image holds stays with what it
  // names; one it does not hold the image before a restart left, and it
  // goes with its temporary file.
  const std::string own = std::to_string(::getpid());
  tree.write("user/.mine.md.part-" + own + "-8", "being written here");
  note(".save-" + own + "-8", (user / (".mine.md.part-" + own + "-8")).string());
  const quendrel::fs::TemporaryInUse in_use(".save-" + own + "-8");
  const auto before_restart = tree.write("user/.earlier.md.part-" + own + "-9", "half");
  note(".save-" + own + "-9", before_restart.string());
  // A long name's temporary, shortened inside as this build makes it, and
  // the one an older build made of a name with room to spare.
  const std::string long_name(300, 'l');
  const auto shortened = tree.write("user/" + temporary_save_name(long_name, std::stoull(ended), 6), "half");
  note(".save-" + ended + "-6", shortened.string());
  const auto older = tree.write("user/.older.md.part-" + ended + "-7", "half");
  note(".save-" + ended + "-7", older.string());
  tree.write("data/state.sqlite3", "not a note");

  remove_leftover_saves(notes);
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(names_in(notes), sorted({".save-" + own + "-8", ".save-1-5", "state.sqlite3"}));
  EXPECT_EQ(names_in(user), sorted({".mine.md.part-" + own + "-8", ".other.md.part-" + ended + "-9",
                                    ".relative.md.part-" + ended + "-4", ".running.md.part-1-5", "precious.md"}));
}

// Without a window the dialogs are written where someone may read them,
// with the choice each took.
TEST(ScriptedDialogs, EchoEachMessageDialogWithTheChoiceTaken) {
  std::FILE* echo = std::tmpfile();
  ASSERT_NE(echo, nullptr);
  ScriptedDialogs dialogs({JsonValue(true)}, echo);
  const MessageDialog choice{MessageDialogKind::warning, "Title", "Line one\nline two",
                             MessageDialogButtons{"Quit", "Reset"}};
  const MessageDialog notice{MessageDialogKind::error, "Failed", "Why", std::nullopt};
  EXPECT_TRUE(dialogs.show_message(choice));
  EXPECT_FALSE(dialogs.show_message(choice));
  EXPECT_FALSE(dialogs.show_message(notice));
  std::rewind(echo);
  std::string said;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, echo) != nullptr) said += buffer;
  std::fclose(echo);
  EXPECT_EQ(
      said,
      "dialog (warning): Title\nLine one\nline two\nbuttons: [Quit] [Reset]\nchosen: [Quit] (as answered)\n"
      "dialog (warning): Title\nLine one\nline two\nbuttons: [Quit] [Reset]\nchosen: [Reset] (by default)\n"
      "dialog (error): Failed\nWhy\nbuttons: [OK]\nchosen: [OK] (by default)\n");
}

}  // namespace
}  // namespace quendrel::shell
