// The door from the shell to the command table: every request whose name
// does not begin with "plugin:" comes here on the event-loop thread.
#pragma once

#include <memory>

#include "commands/command_table.h"
#include "platform/shell/shell_app.h"

namespace quendrel {

// Answers false for a name outside the table (the shell then refuses it with
// "Command {} not found"). Otherwise the call is answered exactly once: a
// synchronous command before this returns, an asynchronous one from a
// blocking worker, which reads the arguments, fetches the state and runs the
// body there; the event-loop thread only hands it on.
bool dispatch_invoke(shell::ShellApp& app, shell::InvokeRequest& request, shell::InvokeResponder& responder,
                     const std::shared_ptr<const commands::CommandTable>& table);

// The handler the shell is given, over one table built at start.
shell::InvokeHandler make_invoke_handler(std::shared_ptr<const commands::CommandTable> table);

}  // namespace quendrel
