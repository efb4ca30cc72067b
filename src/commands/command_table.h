// The table of the application's commands: for each its name, its
// parameters in decoding order, whether it runs on the caller's thread or as
// a task, and its body over the application core.
//
// The table knows nothing of the shell that carries the calls. The shell's
// side looks a name up, runs a synchronous command on its event-loop thread
// and an asynchronous one on a blocking worker, both through `run_command`,
// which reads the arguments in order, then fetches the state object, then
// runs the body, and gives the call's one answer. An ordered command or a
// read is read and given its state on the event-loop thread
// (`prepare_call`), and its body runs in its lane.
//
// Adding commands (a group of its own in its own file):
//
//   void add_export_commands(CommandTable& table) {
//     table.add(async_command("export_session", export_task_failed_error,
//         [](const ApplicationCore& core, const SessionExportQuery& query) {
//           return export_session_markdown(core, query);         // Result<SessionExportResult>
//         },
//         record_argument("query", read_session_export_query)));
//     table.add(sync_command("get_batch_export",
//         [](const ApplicationCore& core, const std::string& task_id) {
//           return get_batch_export_task(core, task_id);          // std::optional<BatchExportTask>
//         },
//         text_argument("taskId")));
//   }
//
// and one call of it in `build_command_table`, at the group's place.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "application/application_core.h"
#include "commands/command_arguments.h"
#include "commands/command_payload.h"
#include "commands/command_reply.h"
#include "domain/structured_error.h"
#include "infrastructure/updater/updater_service.h"

namespace quendrel::commands {

enum class CommandKind {
  sync,  // the body runs on the calling thread and answers before it returns
  // A synchronous command whose body may wait for a database writer (a scan
  // holds the index's, another program may hold the state file): its
  // arguments are read and its state fetched on the calling thread, which
  // then hands the body to the command's lane. A lane runs its calls one at
  // a time in the order they came, away from the thread that answers the
  // other commands, so a write that waits holds up no read.
  ordered,
  // A synchronous command whose body reads the library: handed on as an
  // ordered one is, to the lane of the reads, which runs a few at a time
  // away from the thread that answers the other commands and from the
  // blocking workers that search, so a read waits neither for that thread
  // nor for a search.
  read,
  async,  // the call is handed to a blocking worker, which reads, runs and answers
};

// The lanes of the ordered commands, one for each writer they wait for.
enum class CommandLane {
  state_writes,  // favourites and preferences: the state file's writer
  run_writes,    // scan starts: the index's writer
  cancels,       // cancels: never behind a start that waits for the writer
};

// The shared objects a command asks the shell for, by parameter name.
enum class StateParameter { application, service };
std::string_view state_parameter_name(StateParameter parameter);

// The calling application as the updater's commands see it (the shell's
// handle, given by the layer above).
class CommandHost : public UpdaterApp {
 public:
  // Opens a web address in the system's browser, without waiting for it.
  virtual tl::expected<void, std::string> open_in_system_browser(std::string_view url) = 0;
};

// What a body gets: the state object its command names, and the caller.
struct CommandState {
  const ApplicationCore* application = nullptr;
  const UpdaterService* service = nullptr;
  CommandHost* host = nullptr;
};

// A body with its decoded arguments bound; it gets the state object.
using CommandBody = std::function<CommandReply(const CommandState& state)>;
// Reads one call's arguments in parameter order. Failure: the refusal text.
using CommandDecoder = std::function<tl::expected<CommandBody, std::string>(const CommandPayload& payload)>;

struct CommandDescriptor {
  std::string name;
  CommandKind kind = CommandKind::sync;
  // The argument keys in the order they are read.
  std::vector<std::string> parameters;
  StateParameter state = StateParameter::application;
  // Ordered commands: the lane their bodies run in.
  CommandLane lane = CommandLane::state_writes;
  CommandDecoder decode;
  // Asynchronous commands: the error a call gets when its work ends without
  // a result (it threw, or never ran).
  StructuredError (*task_failure)() = nullptr;
};

// How a call reaches the shared objects of the shell; each answers null while
// its object is not registered.
struct SharedObjects {
  std::function<std::shared_ptr<const ApplicationCore>()> application;
  std::function<std::shared_ptr<const UpdaterService>()> service;
  std::shared_ptr<CommandHost> host;
};

// Reads the arguments in parameter order, then fetches the state object, then
// runs the body, and answers. An asynchronous command's body runs on a copy of
// its state object, and a body that throws answers the command's task
// failure with nothing of the exception.
CommandReply run_command(const CommandDescriptor& command, const CommandPayload& payload,
                         const SharedObjects& shared);

// A synchronous, ordered or read call whose arguments were read and whose
// state object was fetched; it owns what its body needs, so it can run on another
// thread later. Running it runs the body on the registered object.
class PreparedCall {
 public:
  CommandReply run() const;

 private:
  friend tl::expected<PreparedCall, CommandReply> prepare_call(const CommandDescriptor& command,
                                                               const CommandPayload& payload,
                                                               const SharedObjects& shared);
  friend CommandReply run_command(const CommandDescriptor& command, const CommandPayload& payload,
                                  const SharedObjects& shared);
  CommandBody body_;
  std::shared_ptr<const ApplicationCore> application_;
  std::shared_ptr<const UpdaterService> service_;
  std::shared_ptr<CommandHost> host_;
};

// What run_command does before the body, for a synchronous, ordered or read
// command: the call ready to run, or the answer that refuses it.
tl::expected<PreparedCall, CommandReply> prepare_call(const CommandDescriptor& command,
                                                      const CommandPayload& payload,
                                                      const SharedObjects& shared);

// The answer of an asynchronous call whose work ended without a result.
CommandReply task_failure_reply(const CommandDescriptor& command);

class CommandTable {
 public:
  // Appends a command; a name already in the table is not added (false).
  bool add(CommandDescriptor command);
  // The command of exactly that name (case-sensitive, whole), or null.
  const CommandDescriptor* find(std::string_view name) const;
  const std::vector<CommandDescriptor>& commands() const { return commands_; }

 private:
  std::vector<CommandDescriptor> commands_;
};

// The application's commands in their fixed order.
CommandTable build_command_table();

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, StructuredError>> : std::true_type {};

// Any body outcome as the call's answer: a Result, a Status, or a plain value.
template <class Outcome>
CommandReply reply_from_outcome(Outcome outcome) {
  if constexpr (IsResult<Outcome>::value) {
    return reply_from_result(std::move(outcome));
  } else {
    return reply_from_result(Result<Outcome>(std::move(outcome)));
  }
}

// Reads argument I into its slot; false, with the refusal text, when it fails.
template <std::size_t I, class Arguments, class Slots>
bool read_one_argument(std::string_view command, const Arguments& arguments, const CommandPayload& payload,
                       Slots& slots, std::string& failure) {
  auto value = std::get<I>(arguments).read(command, std::get<I>(arguments).key, payload);
  if (!value) {
    failure = std::move(value.error());
    return false;
  }
  std::get<I>(slots).emplace(std::move(*value));
  return true;
}

template <class... Args, std::size_t... I>
tl::expected<std::tuple<Args...>, std::string> read_arguments(
    [[maybe_unused]] std::string_view command,
    [[maybe_unused]] const std::tuple<CommandArgument<Args>...>& arguments,
    [[maybe_unused]] const CommandPayload& payload, std::index_sequence<I...>) {
  [[maybe_unused]] std::tuple<std::optional<Args>...> slots;
  std::string failure;
  // In parameter order; the first failure ends the reading.
  bool ok = true;
  ((ok = ok && read_one_argument<I>(command, arguments, payload, slots, failure)), ...);
  if (!ok) return tl::unexpected(std::move(failure));
  return std::tuple<Args...>(std::move(*std::get<I>(slots))...);
}

template <class Body, class... Args>
CommandDescriptor make_command(std::string name, CommandKind kind, StructuredError (*task_failure)(),
                               Body body, CommandArgument<Args>... arguments) {
  CommandDescriptor descriptor;
  descriptor.name = name;
  descriptor.kind = kind;
  descriptor.parameters = {arguments.key...};
  descriptor.task_failure = task_failure;
  auto shared_body = std::make_shared<Body>(std::move(body));
  descriptor.decode = [name = std::move(name), shared_body,
                       arguments = std::make_tuple(std::move(arguments)...)](
                          const CommandPayload& payload) -> tl::expected<CommandBody, std::string> {
    auto values = read_arguments<Args...>(name, arguments, payload, std::index_sequence_for<Args...>{});
    if (!values) return tl::unexpected(std::move(values.error()));
    return CommandBody([shared_body, values = std::move(*values)](const CommandState& state) {
      return std::apply(
          [&](const auto&... decoded) {
            return reply_from_outcome((*shared_body)(*state.application, decoded...));
          },
          values);
    });
  };
  return descriptor;
}

template <class Body>
CommandDescriptor make_service_command(std::string name, CommandKind kind, StructuredError (*task_failure)(),
                                       Body body) {
  CommandDescriptor descriptor;
  descriptor.name = std::move(name);
  descriptor.kind = kind;
  descriptor.state = StateParameter::service;
  descriptor.task_failure = task_failure;
  auto shared_body = std::make_shared<Body>(std::move(body));
  descriptor.decode = [shared_body](const CommandPayload&) -> tl::expected<CommandBody, std::string> {
    return CommandBody([shared_body](const CommandState& state) {
      return reply_from_outcome((*shared_body)(*state.host, *state.service));
    });
  };
  return descriptor;
}

}  // namespace detail

// A command whose body runs on the caller's thread. `body` is called as
// body(const ApplicationCore&, const Args&...) and returns Result<R>, Status,
// or a plain R (a record with a JSON writer, bool, std::uint64_t, JsonValue,
// or std::optional of one of these).
template <class Body, class... Args>
CommandDescriptor sync_command(std::string name, Body body, CommandArgument<Args>... arguments) {
  return detail::make_command(std::move(name), CommandKind::sync, nullptr, std::move(body),
                              std::move(arguments)...);
}

// A synchronous command whose body only reads the library (see
// CommandKind::read), called as sync_command's body is.
template <class Body, class... Args>
CommandDescriptor read_command(std::string name, Body body, CommandArgument<Args>... arguments) {
  return detail::make_command(std::move(name), CommandKind::read, nullptr, std::move(body),
                              std::move(arguments)...);
}

// A synchronous command whose body runs in `lane` (see CommandKind::ordered),
// called as sync_command's body is.
template <class Body, class... Args>
CommandDescriptor ordered_command(std::string name, CommandLane lane, Body body,
                                  CommandArgument<Args>... arguments) {
  CommandDescriptor descriptor = detail::make_command(std::move(name), CommandKind::ordered, nullptr,
                                                      std::move(body), std::move(arguments)...);
  descriptor.lane = lane;
  return descriptor;
}

// A command whose body runs on a blocking worker; `task_failure` builds the
// error of a body that ends without a result (export_task_failed_error,
// search_task_failed_error, session_parse_task_failed_error, ...).
template <class Body, class... Args>
CommandDescriptor async_command(std::string name, StructuredError (*task_failure)(), Body body,
                                CommandArgument<Args>... arguments) {
  return detail::make_command(std::move(name), CommandKind::async, task_failure, std::move(body),
                              std::move(arguments)...);
}

// A command without arguments over the `service` state, called as
// body(CommandHost& caller, const UpdaterService&); `task_failure` may be
// null (the call then answers a plain text when its work ends without a
// result).
template <class Body>
CommandDescriptor service_command(std::string name, CommandKind kind, StructuredError (*task_failure)(),
                                  Body body) {
  return detail::make_service_command(std::move(name), kind, task_failure, std::move(body));
}

}  // namespace quendrel::commands
