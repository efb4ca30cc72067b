// SIGINT and SIGTERM caught beside the event loop rather than on it: the
// loop may be busy with a command that waits (for a database another
// program holds), and the stop must be asked at once all the same.
//
// The program blocks both signals in every thread from its first moment
// (hold_stop_signals), and one thread of this watch takes them from the
// kernel. So a stop is never met by a thread that would end the process by
// the signal's default action, and one that comes while nothing takes it
// stays pending: across a restart's exec too, where the new image, which
// starts with both blocked, takes it as soon as its own watch exists.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

#include "platform/fs/file_descriptor.h"

namespace quendrel::shell {

// First thing in the program, before any thread exists (every thread made
// later takes the calling thread's mask; hold_stop_signals_first.h calls it
// before the libraries are initialized): blocks SIGINT and SIGTERM, and
// ignores SIGPIPE, so that a write to a closed pipe (a standard output whose
// reader has gone, a socket) fails with EPIPE instead of ending the process.
// A child forked from now on gets both back as a fresh process has them
// (give_child_default_signals runs in it before its exec); only a restart's
// exec of this same program keeps them.
void hold_stop_signals();

// Between fork and exec, in the child: SIGINT, SIGTERM and SIGPIPE at their
// default action, then SIGINT and SIGTERM unblocked. Only calls a child of a
// threaded process may make.
void give_child_default_signals() noexcept;

class StopSignals {
 public:
  // Takes both signals from now on; `on_stop` runs on a thread of this
  // object's own for each one taken. Where they are not blocked (a process
  // that did not call hold_stop_signals first, as the tests that run the
  // shell in their own process), a handler catches them for that thread
  // instead. Nothing when they cannot be taken: the calling thread then
  // lets them through to their default action, which ends the process, by
  // a stop that was pending already too.
  // A stop that was pending already is taken before the watch starts and
  // is not handed to `on_stop`: the caller asks found_a_stop_waiting.
  static std::unique_ptr<StopSignals> catch_signals(std::function<void()> on_stop);
  // Whether catch_signals took a stop that was pending already, before this
  // object existed (one that waited through a restart's exec): the stop is
  // then the caller's to make, at once and on its own thread.
  bool found_a_stop_waiting() const { return found_waiting_; }
  // Gives both signals their earlier handling back and ends the thread.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // For a restart, right before its exec: ends the watch (so that it holds
  // no stop it has taken and not yet handed on), then takes a stop that came
  // meanwhile and answers whether there was one; that stop is then the
  // caller's to make. From here on a stop stays pending until `resume`, or
  // for the new image.
  bool pause_and_take_pending();
  // The watch goes on (no exec was made, or it failed). Should no watch be
  // made again, the calling thread lets both signals through to their
  // default action, as catch_signals does; so does the watch's own thread
  // should its wait fail.
  void resume();

 private:
  StopSignals() = default;
  bool start_watch();
  void end_watch();
  void watch() noexcept;
  // Without poll, which failed: until end_watch asks.
  void wait_for_the_end() const noexcept;

  fs::UniqueFd taken_;   // signalfd of both signals, blocked ones
  fs::UniqueFd caught_;  // eventfd the handler counts caught ones in
  fs::UniqueFd wake_;    // eventfd that ends the watch
  std::function<void()> on_stop_;
  struct sigaction earlier_interrupt_ {};
  struct sigaction earlier_terminate_ {};
  bool handling_ = false;  // the handler is in place
  bool found_waiting_ = false;
  std::thread thread_;
};

}  // namespace quendrel::shell
