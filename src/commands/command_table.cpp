/*
 * Takes a command call from its descriptor to its reply, and builds the table the descriptors are
 * found in. prepare_call decodes the arguments into a bound body and then fetches the state
 * object; either step can end the call with a refusal. run_command goes through it for all kinds
 * of command, then runs the body directly or, for an async one, on a copy of the state.
 */
#include "commands/command_table.h"

#include "commands/application_commands.h"
#include "commands/export_commands.h"
#include "commands/updater_commands.h"

namespace quendrel::commands {

std::string_view state_parameter_name(StateParameter parameter) {
  switch (parameter) {
    case StateParameter::application:
      break;
    case StateParameter::service:
      return "service";
  }
  return "application";
}

CommandReply task_failure_reply(const CommandDescriptor& command) {
  if (command.task_failure == nullptr) {
    return CommandReply::reject_text("Command " + command.name + " stopped unexpectedly");
  }
  return CommandReply::reject(structured_error_to_invoke_error(command.task_failure()));
}

tl::expected<PreparedCall, CommandReply> prepare_call(const CommandDescriptor& command,
                                                      const CommandPayload& payload,
                                                      const SharedObjects& shared) {
  // Decoding comes first, so a call with bad arguments gets that refusal even when its state
  // object is not registered either.
  auto body = command.decode(payload);
  if (!body) return tl::unexpected(CommandReply::reject_text(std::move(body.error())));

  PreparedCall call;
  call.body_ = std::move(*body);
  if (command.state == StateParameter::application) {
    call.application_ = shared.application ? shared.application() : nullptr;
  } else {
    // Service bodies dereference the host as well as the service, so without a host the service
    // counts as unregistered. The emptiness test also keeps an unset std::function from being
    // called, which would throw.
    call.service_ = shared.service && shared.host ? shared.service() : nullptr;
  }
  if (!call.application_ && !call.service_) {
    return tl::unexpected(
        CommandReply::reject_text(missing_state_text(state_parameter_name(command.state), command.name)));
  }
  // May be null for an application command, whose body is not given the host.
  call.host_ = shared.host;
  return call;
}

CommandReply PreparedCall::run() const {
  // The raw pointers stay valid during the body because this call holds the shared owners.
  return body_(CommandState{application_.get(), service_.get(), host_.get()});
}

CommandReply run_command(const CommandDescriptor& command, const CommandPayload& payload,
                         const SharedObjects& shared) {
  auto call = prepare_call(command, payload, shared);
  if (!call) return std::move(call.error());
  // Other kinds run on the registered object, and an exception from their body passes on to the
  // caller.
  if (command.kind != CommandKind::async) return call->run();

  // The work runs on its own copy, which shares the stores, the scan slot,
  // the registry and the updater state with the registered object.
  std::optional<ApplicationCore> core_clone;
  // Declared outside the branches below so that the copy lives until the body has returned; state
  // only points at it.
  std::optional<UpdaterService> service_clone;
  CommandState state{nullptr, nullptr, call->host_.get()};
  if (call->application_) state.application = &core_clone.emplace(*call->application_);
  if (call->service_) state.service = &service_clone.emplace(*call->service_);
  try {
    return call->body_(state);
  } catch (...) {
    // Nothing of the exception reaches the page.
    return task_failure_reply(command);
  }
}

bool CommandTable::add(CommandDescriptor command) {
  // The first command of a name wins, and a later one leaves the table as it was.
  if (find(command.name) != nullptr) return false;
  commands_.push_back(std::move(command));
  return true;
}

const CommandDescriptor* CommandTable::find(std::string_view name) const {
  for (const auto& command : commands_) {
    // Points into the vector, so a later add may invalidate it; finish adding before keeping such
    // pointers.
    if (command.name == name) return &command;
  }
  return nullptr;
}

CommandTable build_command_table() {
  CommandTable table;
  add_scan_and_task_commands(table);
  add_library_commands(table);
  add_session_commands(table);
  add_export_commands(table);
  add_ui_preference_commands(table);
  add_updater_commands(table);
  return table;
}

}  // namespace quendrel::commands
