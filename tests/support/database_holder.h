// Runs the database holder (database_holder_main.cpp) as a process of its
// own: SQLite's locks are the file system's per-process locks, so only
// another process holds them against this one.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace quendrel::testing {

class DatabaseHolder {
 public:
  enum class Mode { lock, exclusive, transaction, crash };

  // Starts the holder and waits until its hold is in place (or, for a
  // crash, until it has died in its transaction).
  DatabaseHolder(Mode mode, const std::filesystem::path& file) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const std::string program = QUENDREL_DATABASE_HOLDER;
    std::vector<std::string> arguments = {program, mode_text(mode), file.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    if (spawned != 0) {
      pid_ = -1;
      ::close(from_child[0]);
      ADD_FAILURE() << "the holder could not be started";
      return;
    }
    std::string said;
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') said += c;
    ::close(from_child[0]);
    if (mode == Mode::crash) {
      EXPECT_EQ(release(), 0) << "the holder did not die in its transaction";
    } else {
      EXPECT_EQ(said, "ready") << "the holder did not take hold of " << file;
    }
  }
  ~DatabaseHolder() { release(); }
  DatabaseHolder(const DatabaseHolder&) = delete;
  DatabaseHolder& operator=(const DatabaseHolder&) = delete;

  // Lets go and waits for the holder's end; answers its exit status.
  int release() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ < 0) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  static std::string mode_text(Mode mode) {
    switch (mode) {
      case Mode::lock:
        return "lock";
      case Mode::exclusive:
        return "exclusive";
      case Mode::transaction:
        return "transaction";
      case Mode::crash:
        return "crash";
    }
    return "";
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = -1;
};

}  // namespace quendrel::testing
