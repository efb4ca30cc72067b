/*
 * Decides on which thread each request from the shell runs. dispatch_invoke looks the command up,
 * then runs it in place, queues it on a CallLane or submits it as a task, according to its kind.
 * hand_on and run_calls share a queue and a count of running threads under one mutex, which keeps
 * a lane within its width. The handler holds the table and the lanes, so its calls meet in the
 * same queues.
 */
#include "lib/invoke_handler.h"

#include <utility>

#include "infrastructure/sqlite/database.h"
#include "lib/updater_setup.h"
#include "platform/threads/background_threads.h"

namespace quendrel {

// With a lane width of 3, the difference must be at least 4 for the build to pass.
static_assert(
    kReadLaneWidth < kReaderConnections - kLongReadsAtOnce,
    "the lane's reads leave some of the connections that no long read takes to the quick reads beside it");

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

// With a width of 1, the first call raises running_ from 0 to 1 and starts a thread; a second one
// that comes meanwhile finds 1 >= 1 and only joins the queue.
void CallLane::hand_on(std::function<void()> call) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    if (running_ >= width_) return;
    ++running_;
  }
  // The thread's own shared pointer keeps the lane alive while it runs; shared_from_this needs the
  // lane to be owned by a shared_ptr already.
  if (spawn_named_thread(thread_name_, [lane = shared_from_this()] { lane->run_calls(); })) return;
  // This thread takes the place already counted in running_ and empties the queue, other callers'
  // calls included.
  run_calls();
}

void CallLane::run_calls() {
  for (;;) {
    std::function<void()> call;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Finding the queue empty and giving up the place happen under one lock; otherwise a call
      // queued in between could count on a thread that is leaving.
      if (calls_.empty()) {
        --running_;
        return;
      }
      // Taken out under the lock but run after it, so that others can queue calls meanwhile.
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    // Each call answers its own failures; this only keeps the lane going.
    try {
      if (pause_at_) pause_at_(thread_name_);
      call();
    } catch (...) {
    }
  }
}

CallLane& CommandLanes::of(commands::CommandLane lane) const {
  switch (lane) {
    case commands::CommandLane::state_writes:
      break;
    case commands::CommandLane::run_writes:
      return *run_writes;
    case commands::CommandLane::cancels:
      return *cancels;
  }
  return *state_writes;
}

bool dispatch_invoke(shell::ShellApp& app, shell::InvokeRequest& request, shell::InvokeResponder& responder,
                     const std::shared_ptr<const commands::CommandTable>& table, const CommandLanes& lanes) {
  const commands::CommandDescriptor* command = table->find(request.command);
  if (command == nullptr) return false;

  if (command->kind == commands::CommandKind::sync) {
    answer(responder, commands::run_command(*command, payload_of(request), shared_objects_of(app)));
    return true;
  }

  if (command->kind == commands::CommandKind::ordered || command->kind == commands::CommandKind::read) {
    auto call = commands::prepare_call(*command, payload_of(request), shared_objects_of(app));
    if (!call) {
      // The responder has not been moved yet, so a refusal can still be answered here.
      answer(responder, std::move(call.error()));
      return true;
    }
    // The call owns what its body uses and the answer; the table stays
    // alive with it.
    auto held = std::make_shared<shell::InvokeResponder>(std::move(responder));
    CallLane& lane = command->kind == commands::CommandKind::read ? *lanes.reads : lanes.of(command->lane);
    // std::function needs a copyable callable, and this lambda's body is const: the shared pointer
    // meets both for the responder.
    lane.hand_on([table, command, call = std::move(*call), held] {
      commands::CommandReply reply;
      try {
        reply = call.run();
      } catch (...) {
        // Nothing of the exception reaches the page.
        reply = commands::task_failure_reply(*command);
      }
      answer(*held, std::move(reply));
    });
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

shell::InvokeHandler make_invoke_handler(std::shared_ptr<const commands::CommandTable> table,
                                         const CallLane::PauseAt& pause_at) {
  // Copies of the handler use the same lanes, as CommandLanes holds them by shared pointer.
  return [table = std::move(table), lanes = CommandLanes(pause_at)](
             shell::ShellApp& app, shell::InvokeRequest& request, shell::InvokeResponder& responder) {
    return dispatch_invoke(app, request, responder, table, lanes);
  };
}

}  // namespace quendrel
