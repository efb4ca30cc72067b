// The id of a process that has ended, for the files named after a process
// that tests leave as a killed writer would.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace quendrel::testing {

// A child that ended at once and was reaped (its id is not reused this soon).
inline std::uint64_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint64_t>(child);
}

}  // namespace quendrel::testing
