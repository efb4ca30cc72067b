#include "lib/invoke_handler.h"

#include <utility>

#include "lib/updater_setup.h"

namespace quendrel {
namespace {

using commands::CommandPayload;
using commands::CommandReply;

CommandPayload payload_of(const shell::InvokeRequest& request) {
  const JsonValue* arguments = request.arguments();
  return arguments != nullptr ? CommandPayload::json(*arguments) : CommandPayload::bytes();
}

commands::SharedObjects shared_objects_of(shell::ShellApp& app) {
  commands::SharedObjects shared;
  shared.application = [&app]() -> std::shared_ptr<const ApplicationCore> {
    return app.state().get<ApplicationCore>();
  };
  shared.service = [&app]() -> std::shared_ptr<const UpdaterService> {
    return app.state().get<UpdaterService>();
  };
  shared.host = shell_command_host(app);
  return shared;
}

// The command's text goes on as it was written.
void answer(shell::InvokeResponder& responder, CommandReply reply) {
  responder.answer_json(reply.resolved, std::move(reply.json));
}

}  // namespace

bool dispatch_invoke(shell::ShellApp& app, shell::InvokeRequest& request, shell::InvokeResponder& responder,
                     const std::shared_ptr<const commands::CommandTable>& table) {
  const commands::CommandDescriptor* command = table->find(request.command);
  if (command == nullptr) return false;

  if (command->kind == commands::CommandKind::sync) {
    answer(responder, commands::run_command(*command, payload_of(request), shared_objects_of(app)));
    return true;
  }

  // The worker owns the request and the answer; the table stays alive with it.
  app.tasks().submit_then(
      [&app, table, command, request = std::move(request)]() {
        return commands::run_command(*command, payload_of(request), shared_objects_of(app));
      },
      [table, command, responder = std::move(responder)](shell::JobResult<CommandReply> reply) mutable {
        // A job that threw past the command layer, or never ran because the
        // runtime stopped, still gets its one answer.
        answer(responder, reply ? std::move(*reply) : commands::task_failure_reply(*command));
      });
  return true;
}

shell::InvokeHandler make_invoke_handler(std::shared_ptr<const commands::CommandTable> table) {
  return [table = std::move(table)](shell::ShellApp& app, shell::InvokeRequest& request,
                                    shell::InvokeResponder& responder) {
    return dispatch_invoke(app, request, responder, table);
  };
}

}  // namespace quendrel
