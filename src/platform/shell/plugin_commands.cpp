#include "platform/shell/plugin_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "domain/json_read.h"
#include "platform/fs/file_descriptor.h"
#include "platform/shell/percent_encoding.h"
#include "platform/shell/save_notes.h"

namespace quendrel::shell {
namespace {

constexpr std::string_view kOpen = "plugin:dialog|open";
constexpr std::string_view kSave = "plugin:dialog|save";
constexpr std::string_view kWriteFile = "plugin:fs|write_file";
constexpr std::string_view kWriteTextFile = "plugin:fs|write_text_file";
constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";
constexpr std::string_view kLocale = "plugin:os|locale";
// Past the end's deadline for saves, how long it waits for a save's file
// call under way (the making of its temporary file, or its rename) before
// it gives the save up.
constexpr auto kSettleWait = std::chrono::milliseconds(50);

// The member of the JSON arguments under `key`: a refusal text when the
// request carries bytes or no such member.
tl::expected<const JsonValue*, std::string> required_argument(const InvokeRequest& request, std::string_view key) {
  const JsonValue* arguments = request.arguments();
  if (arguments == nullptr) {
    return tl::unexpected(invalid_args_text(key, request.command, bytes_payload_text(request.command, key)));
  }
  const JsonValue* value = arguments->find(key);
  if (value == nullptr) {
    return tl::unexpected(invalid_args_text(key, request.command, missing_key_text(request.command, key)));
  }
  return value;
}

// A member that may be left out or null.
tl::expected<const JsonValue*, std::string> optional_argument(const InvokeRequest& request, std::string_view key) {
  const JsonValue* arguments = request.arguments();
  if (arguments == nullptr) {
    return tl::unexpected(invalid_args_text(key, request.command, bytes_payload_text(request.command, key)));
  }
  const JsonValue* value = arguments->find(key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

ReadStatus read_optional_text(const JsonObject& object, std::string_view key, std::string& out) {
  const JsonValue* value = object.find(key);
  if (value == nullptr || value->is_null()) return {};
  auto text = read_text(*value);
  if (!text) return tl::unexpected("`" + std::string(key) + "`: " + text.error());
  out = std::move(*text);
  return {};
}

ReadStatus read_optional_flag(const JsonObject& object, std::string_view key, bool& out) {
  const JsonValue* value = object.find(key);
  if (value == nullptr || value->is_null()) return {};
  auto flag = read_bool(*value);
  if (!flag) return tl::unexpected("`" + std::string(key) + "`: " + flag.error());
  out = *flag;
  return {};
}

ReadStatus read_filters(const JsonObject& object, std::vector<FileFilter>& out) {
  const JsonValue* value = object.find("filters");
  if (value == nullptr || value->is_null()) return {};
  auto filters = read_list<FileFilter>(*value, [](const JsonValue& element) -> ReadResult<FileFilter> {
    if (!element.is_object()) return tl::unexpected(invalid_type(element, "a filter object"));
    FileFilter filter;
    if (auto status = read_optional_text(element.as_object(), "name", filter.name); !status) {
      return tl::unexpected(status.error());
    }
    const JsonValue* extensions = element.find("extensions");
    if (extensions == nullptr) return tl::unexpected(missing_field("extensions"));
    auto list = read_text_list(*extensions);
    if (!list) return tl::unexpected("`extensions`: " + list.error());
    filter.extensions = std::move(*list);
    return filter;
  });
  if (!filters) return tl::unexpected("`filters`: " + filters.error());
  out = std::move(*filters);
  return {};
}

// The `options` object of a dialog command; absent or null gives defaults.
template <class Options, class ReadMore>
tl::expected<Options, std::string> read_dialog_options(const InvokeRequest& request, ReadMore read_more) {
  auto value = optional_argument(request, "options");
  if (!value) return tl::unexpected(value.error());
  Options options;
  if (*value == nullptr) return options;
  auto refuse = [&](const std::string& reason) {
    return tl::unexpected(invalid_args_text("options", request.command, reason));
  };
  if (!(*value)->is_object()) return refuse(invalid_type(**value, "a dialog options object"));
  const JsonObject& object = (*value)->as_object();
  if (auto s = read_optional_text(object, "title", options.title); !s) return refuse(s.error());
  if (auto s = read_optional_text(object, "defaultPath", options.default_path); !s) return refuse(s.error());
  if (auto s = read_filters(object, options.filters); !s) return refuse(s.error());
  if (auto s = read_more(object, options); !s) return refuse(s.error());
  return options;
}

JsonValue path_list_value(const std::vector<std::string>& paths) {
  JsonArray list;
  for (const auto& path : paths) list.emplace_back(path);
  return JsonValue(std::move(list));
}

// Runs `work` (which answers an InvokeReply) on a worker and answers with it.
template <class Work>
void answer_from_worker(TaskRuntime& tasks, InvokeResponder responder, Work work) {
  tasks.submit_then(std::move(work), [responder = std::move(responder)](JobResult<InvokeReply> reply) mutable {
    if (!reply) {
      responder.reject_text(command_failed_text(responder.command()));
    } else {
      responder.answer_json(reply->resolved, std::move(reply->json));
    }
  });
}

InvokeReply refused(std::string text) { return InvokeReply{false, JsonValue(std::move(text))}; }

// The one answer of a save, given by its job or, should the end settle the
// save first, by the end.
class SaveAnswer {
 public:
  explicit SaveAnswer(InvokeResponder responder) : responder_(std::move(responder)) {}

  void give(InvokeReply reply) {
    const std::lock_guard lock(mutex_);
    if (!responder_) return;
    responder_->answer_json(reply.resolved, std::move(reply.json));
    responder_.reset();
  }
  // The job ended without a reply.
  void give_failure() {
    const std::lock_guard lock(mutex_);
    if (!responder_) return;
    responder_->reject_text(command_failed_text(responder_->command()));
    responder_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<InvokeResponder> responder_;
};

}  // namespace

void WriteGrant::grant(std::string path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

void WriteGrant::clear() {
  std::lock_guard lock(mutex_);
  path_.reset();
}

bool WriteGrant::consume(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (!path_ || *path_ != path) return false;
  path_.reset();
  return true;
}

void ShellPlugins::handle(InvokeRequest request, InvokeResponder responder) {
  const std::string& command = request.command;
  if (command == kOpen) return open_dialog(std::move(request), std::move(responder));
  if (command == kSave) return save_dialog(std::move(request), std::move(responder));
  if (command == kWriteFile || command == kWriteTextFile) {
    return write_file(std::move(request), std::move(responder));
  }
  if (command == kListen) {
    auto event = required_argument(request, "event");
    if (!event) return void(responder.reject_text(event.error()));
    if (!(*event)->is_string() || !is_valid_event_name((*event)->as_string())) {
      return void(responder.reject_text(
          invalid_args_text("event", command, "event names may only hold letters, digits and - / : _")));
    }
    auto handler = required_argument(request, "handler");
    if (!handler) return void(responder.reject_text(handler.error()));
    if (auto id = read_u64(**handler); !id) {
      return void(responder.reject_text(invalid_args_text("handler", command, id.error())));
    }
    responder.resolve(JsonValue(next_listener_id_.fetch_add(1)));
    return;
  }
  if (command == kUnlisten) {
    auto event = required_argument(request, "event");
    if (!event) return void(responder.reject_text(event.error()));
    if (!(*event)->is_string()) {
      return void(responder.reject_text(invalid_args_text("event", command, invalid_type(**event, "a string"))));
    }
    auto id = required_argument(request, "eventId");
    if (!id) return void(responder.reject_text(id.error()));
    if (auto value = read_u64(**id); !value) {
      return void(responder.reject_text(invalid_args_text("eventId", command, value.error())));
    }
    responder.resolve(JsonValue());
    return;
  }
  if (command == kLocale) {
    auto tag = system_locale_tag();
    responder.resolve(tag ? JsonValue(std::move(*tag)) : JsonValue());
    return;
  }
  responder.reject_text(command_not_allowed_text(command));
}

void ShellPlugins::open_dialog(InvokeRequest request, InvokeResponder responder) {
  auto options = read_dialog_options<OpenDialogOptions>(request, [](const JsonObject& object, OpenDialogOptions& out) {
    if (auto s = read_optional_flag(object, "directory", out.directory); !s) return s;
    return read_optional_flag(object, "multiple", out.multiple);
  });
  if (!options) return void(responder.reject_text(options.error()));
  answer_from_worker(tasks_, std::move(responder), [this, options = std::move(*options)] {
    auto paths = dialogs_.choose_open(options);
    if (!paths || paths->empty()) return InvokeReply{true, JsonValue()};
    if (options.multiple) return InvokeReply{true, path_list_value(*paths)};
    return InvokeReply{true, JsonValue(paths->front())};
  });
}

void ShellPlugins::save_dialog(InvokeRequest request, InvokeResponder responder) {
  auto options = read_dialog_options<SaveDialogOptions>(
      request, [](const JsonObject&, SaveDialogOptions&) -> ReadStatus { return {}; });
  if (!options) return void(responder.reject_text(options.error()));
  answer_from_worker(tasks_, std::move(responder), [this, options = std::move(*options)] {
    auto path = dialogs_.choose_save(options);
    if (!path) {
      grant_.clear();
      return InvokeReply{true, JsonValue()};
    }
    grant_.grant(*path);
    return InvokeReply{true, JsonValue(*path)};
  });
}

void ShellPlugins::write_file(InvokeRequest request, InvokeResponder responder) {
  const std::string& command = request.command;
  if (request.bytes() == nullptr) {
    return void(responder.reject_text(
        invalid_args_text("data", command, "the file's bytes must be sent as the request body")));
  }
  const std::string* header = request.header("path");
  if (header == nullptr) {
    return void(responder.reject_text(invalid_args_text("path", command, "the request has no path header")));
  }
  auto path = percent_decode(*header);
  if (!path) {
    return void(responder.reject_text(
        invalid_args_text("path", command, "the path header is not URI-component encoded: " + path.error())));
  }
  // The grant is checked and used up here, in request order; the write
  // itself runs on a worker.
  if (!grant_.consume(*path)) {
    return void(responder.reject_text("Writing " + *path +
                                      " is not allowed: only the file chosen in the last save dialog can be written"));
  }
  // Answered by its job, or by the end when the end settles it first; an
  // end that has begun refuses it at once.
  auto answer = std::make_shared<SaveAnswer>(std::move(responder));
  auto live = live_saves_->begin([answer, path = *path](LiveSaves::Outcome outcome) {
    answer->give(outcome == LiveSaves::Outcome::in_place ? InvokeReply{true, JsonValue()}
                                                         : refused(write_failure_text(path, ECANCELED)));
  });
  if (!live) return answer->give(refused(write_failure_text(*path, ECANCELED)));
  // Counted from here to its answer, also when it never runs: the count
  // goes with the job that answers, or with this scope when no job is made.
  SaveUnderWay counted(*this);
  WholeFileWrite how;
  how.give_up = [this, live] {
    return live->given_up() ||
           std::chrono::steady_clock::now().time_since_epoch().count() >= give_up_at_.load();
  };
  how.notes_folder = save_notes_folder();
  how.live = std::move(live);
  // A job that never ran was dropped by the end (the workers take no more
  // jobs once it has begun): nothing of the save was made, and it is
  // answered as given up. One that ran and ended abnormally broke.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::string answered_path = *path;
  tasks_.submit_then(
      [path = std::move(*path), bytes = std::move(*std::get_if<InvokeBytes>(&request.payload)),
       how = std::move(how), ran] {
        ran->store(true);
        auto written = write_whole_file(path, bytes.data, how);
        if (!written) return refused(written.error());
        return InvokeReply{true, JsonValue()};
      },
      [answer, path = std::move(answered_path), ran,
       counted = std::move(counted)](JobResult<InvokeReply> reply) mutable {
        if (reply) {
          answer->give(std::move(*reply));
        } else if (!ran->load()) {
          answer->give(refused(write_failure_text(path, ECANCELED)));
        } else {
          answer->give_failure();
        }
      });
}

ShellPlugins::SaveUnderWay::SaveUnderWay(ShellPlugins& plugins) : plugins_(&plugins) {
  std::lock_guard lock(plugins_->saves_mutex_);
  ++plugins_->saves_;
}

ShellPlugins::SaveUnderWay::~SaveUnderWay() {
  if (plugins_ == nullptr) return;
  {
    std::lock_guard lock(plugins_->saves_mutex_);
    --plugins_->saves_;
  }
  plugins_->saves_ended_.notify_all();
}

std::optional<std::filesystem::path> ShellPlugins::save_notes_folder() {
  std::lock_guard lock(saves_mutex_);
  return notes_folder_;
}

void ShellPlugins::note_saves_in(const std::filesystem::path& folder) {
  remove_leftover_saves(folder);
  std::lock_guard lock(saves_mutex_);
  notes_folder_ = folder;
}

bool ShellPlugins::wait_for_saves(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(saves_mutex_);
  return saves_ended_.wait_until(lock, deadline, [&] { return saves_ == 0; });
}

bool ShellPlugins::saves_under_way() {
  std::lock_guard lock(saves_mutex_);
  return saves_ > 0;
}

void ShellPlugins::give_up_saves_at(std::chrono::steady_clock::time_point moment) {
  give_up_at_ = moment.time_since_epoch().count();
}

SaveRemoval ShellPlugins::end_saves_by(std::chrono::steady_clock::time_point deadline) {
  give_up_saves_at(deadline);
  (void)wait_for_saves(deadline);
  // A save that its worker cannot end in time (it sits in a slow disk's
  // call) is given up here, so that nothing of it stays once the process
  // is gone, and later ones are refused. A file call under way (the making
  // of a temporary file, a rename) is waited for a moment, no longer.
  return SaveRemoval(live_saves_->give_up_all(std::chrono::steady_clock::now() + kSettleWait));
}

std::string write_failure_text(std::string_view path, int error) {
  return "failed to write " + std::string(path) + ": " + std::strerror(error);
}

std::string command_not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " is not allowed";
}

std::string command_failed_text(std::string_view command) {
  return "Command " + std::string(command) + " stopped unexpectedly";
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> locale_tag_from_posix(std::string_view value) {
  auto cut = value.find_first_of(".@");
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::string tag;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
    tag += c == '_' ? '-' : c;
  }
  return tag;
}

std::optional<std::string> system_locale_tag() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return locale_tag_from_posix(value);
  }
  return std::nullopt;
}

namespace {

std::atomic<unsigned> next_temporary{1};

}  // namespace

// The bytes go to a new file beside the target, are synced, take the mode the
// target has (or the usual mode of a new file) and replace the target in one
// rename: a full disk, a failed write or a write given up leaves the target
// as it was, and no temporary file stays behind.
tl::expected<void, std::string> write_whole_file(const std::string& path, std::string_view bytes,
                                                 const WholeFileWrite& how) {
  auto failure = [&](int error) { return tl::unexpected(write_failure_text(path, error)); };
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return failure(EISDIR);
  const std::uint64_t serial = next_temporary.fetch_add(1);
  const std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                                temporary_save_name(name, static_cast<std::uint64_t>(::getpid()), serial);
  const auto given_up = [&] { return how.give_up && how.give_up(); };
  if (given_up()) return failure(ECANCELED);

  struct stat existing {};
  const bool replaces = ::stat(path.c_str(), &existing) == 0;
  if (replaces && S_ISDIR(existing.st_mode)) return failure(EISDIR);
  const mode_t mode = replaces ? existing.st_mode & 07777 : fs::usual_file_mode();

  // Noted before the temporary file exists, and the note removed after it
  // is gone, whichever way this ends.
  std::error_code absolute_failed;
  const std::filesystem::path absolute_temporary = std::filesystem::absolute(temporary, absolute_failed);
  const SaveNote note = how.notes_folder && !absolute_failed
                            ? SaveNote(*how.notes_folder, absolute_temporary, serial)
                            : SaveNote();
  fs::UniqueFd out;
  const auto make = [&]() -> int {
    out = fs::UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return out.get() < 0 ? errno : 0;
  };
  // Made under the save's own lock, which the end takes to give the save
  // up: the end finds either nothing or the file, to remove it (and a save
  // that the end gave up while it made the file removes the file itself).
  const int made =
      how.live ? how.live->make_temporary(absolute_failed ? std::filesystem::path(temporary) : absolute_temporary,
                                          note.path(), make)
               : make();
  if (made != 0) return failure(made);
  auto discard = [&](int error) {
    out.reset();
    ::unlink(temporary.c_str());
    return failure(error);
  };
  // A slice at a time, so that an end that cannot wait any longer finds the
  // write between two slices.
  constexpr std::size_t kSliceBytes = 4u << 20;
  for (std::size_t at = 0; at < bytes.size(); at += kSliceBytes) {
    if (given_up()) return discard(ECANCELED);
    if (!fs::write_all(out.get(), bytes.substr(at, kSliceBytes))) return discard(errno);
  }
  if (given_up()) return discard(ECANCELED);
  if (::fchmod(out.get(), mode) != 0) return discard(errno);
  if (::fsync(out.get()) != 0) return discard(errno);
  if (!out.close()) return discard(errno);
  // Put in place only while the save is not given up: once the end has
  // given it up (and removed the temporary file), it is never written.
  const auto rename = [&]() -> int { return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno; };
  if (const int renamed = how.live ? how.live->put_in_place(rename) : rename(); renamed != 0) {
    return discard(renamed);
  }
  // The rename itself is kept once the folder is synced.
  fs::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
  return {};
}

}  // namespace quendrel::shell
