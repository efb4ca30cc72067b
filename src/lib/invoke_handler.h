// The door from the shell to the command table: every request whose name
// does not begin with "plugin:" comes here on the event-loop thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "infrastructure/sqlite/database.h"
#include "platform/shell/shell_app.h"

namespace quendrel {

// The calls of one lane, taken in the order they came by up to `width`
// named background threads (one: the calls run one at a time), each
// started when a call comes and no thread of the lane is left to take it,
// and ending once the lane has no call left (the shell waits for them as
// it ends, as for every background thread). Where no thread can be
// started, the calls run on the thread that handed them on. A test build's
// pause (ShellConfig::pause_at), when given, is made before each call, at
// the moment named after the lane's thread.
class CallLane : public std::enable_shared_from_this<CallLane> {
 public:
  using PauseAt = std::function<void(std::string_view moment)>;
  explicit CallLane(std::string thread_name, std::size_t width = 1, PauseAt pause_at = nullptr)
      : thread_name_(std::move(thread_name)), width_(width), pause_at_(std::move(pause_at)) {}
  CallLane(const CallLane&) = delete;
  CallLane& operator=(const CallLane&) = delete;

  // `call` answers its own failures; whatever it throws is dropped.
  void hand_on(std::function<void()> call);

 private:
  void run_calls();

  const std::string thread_name_;
  const std::size_t width_;
  const PauseAt pause_at_;
  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;  // guarded by mutex_
  std::size_t running_ = 0;                  // guarded by mutex_: the threads that run the calls
};

// The threads of the reads' lane. The read-only connections that no long
// read may take (kReaderConnections - kLongReadsAtOnce) are shared by the
// lane's reads and by the quick reads of the threads beside the lane: the
// blocking workers, as many as the long reads (each looks a session up
// before it reads or exports its conversation); one thread of each of the
// three ordered lanes (a scan's start looks at its run, a cancel at the
// run's row while a write holds the writer); and the scan, the boundary
// task and a batch export, each looking at its run. Those are more than the
// connections, so a read of the lane may wait for a connection, but only
// while quick reads hold every one, never for a search; the lane takes fewer
// of them than there are, so that however many of its reads run, the quick
// reads beside it still find one.
inline constexpr std::size_t kReadLaneWidth = 3;

// The names of the lanes' threads, and of the moments of a test build's
// pauses before their calls.
inline constexpr std::string_view kStateWriteLane = "state-write-task";
inline constexpr std::string_view kRunWriteLane = "run-write-task";
inline constexpr std::string_view kCancelLane = "cancel-task";
inline constexpr std::string_view kReadLane = "library-read-task";

// One lane for each CommandLane, and the reads' lane, shared by every call
// of the handler; `pause_at`, a test build's, is made before each call.
struct CommandLanes {
  explicit CommandLanes(const CallLane::PauseAt& pause_at = nullptr)
      : state_writes(std::make_shared<CallLane>(std::string(kStateWriteLane), 1, pause_at)),
        run_writes(std::make_shared<CallLane>(std::string(kRunWriteLane), 1, pause_at)),
        cancels(std::make_shared<CallLane>(std::string(kCancelLane), 1, pause_at)),
        reads(std::make_shared<CallLane>(std::string(kReadLane), kReadLaneWidth, pause_at)) {}

  std::shared_ptr<CallLane> state_writes;
  std::shared_ptr<CallLane> run_writes;
  std::shared_ptr<CallLane> cancels;
  std::shared_ptr<CallLane> reads;

  CallLane& of(commands::CommandLane lane) const;
};

// Answers false for a name outside the table (the shell then refuses it with
// "Command {} not found"). Otherwise the call is answered exactly once: a
// synchronous command before this returns; an ordered one or a read from
// its lane, once its arguments were read and its state fetched here (a
// refusal is answered before this returns); an asynchronous one from a
// blocking worker, which reads the arguments, fetches the state and runs
// the body there. The event-loop thread only hands the last three on.
bool dispatch_invoke(shell::ShellApp& app, shell::InvokeRequest& request, shell::InvokeResponder& responder,
                     const std::shared_ptr<const commands::CommandTable>& table, const CommandLanes& lanes);

// The handler the shell is given, over one table and its lanes, built at
// start; the lanes make `pause_at`, a test build's, before each call.
shell::InvokeHandler make_invoke_handler(std::shared_ptr<const commands::CommandTable> table,
                                         const CallLane::PauseAt& pause_at = nullptr);

}  // namespace quendrel
