/*
 * Assembles the shell's configuration and runs the shell with it. run_application holds the stop
 * signals, answers a version request without starting the shell, and otherwise has the
 * configuration built on a separate thread that it waits for. The configuration's two start-up
 * hooks share one slot: prepare fills it and setup empties it, so setup succeeds only after a
 * prepare that did.
 */
#include "lib/run_application.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "commands/command_table.h"
#include "lib/invoke_handler.h"
#include "lib/setup.h"
#include "lib/startup_alerts.h"
#include "platform/shell/frontend_files.h"
#include "platform/shell/stop_signals.h"

namespace quendrel {
namespace {

// Lives on the stack of the thread that waits. No lock guards it, since the waiter reads the
// result only after the join; an empty `config` then means that `failure` tells why.
struct ConfigurationJob {
  const std::function<shell::ShellConfig()>* build = nullptr;
  std::optional<shell::ShellConfig> config;
  std::string failure;
};

// An exception that left a thread's entry function would end the process, so it is turned into
// text in the job instead.
void* run_configuration_job(void* raw) {
  auto* job = static_cast<ConfigurationJob*>(raw);
  try {
    job->config.emplace((*job->build)());
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

shell::ShellConfig application_shell_config() {
  return application_shell_config_with(default_updater_build_settings());
}

shell::ShellConfig application_shell_config_with(const UpdaterBuildSettings& updater,
                                                 std::function<void(std::string_view moment)> pause_at) {
  SetupEnvironment environment = SetupEnvironment::from_process();
  environment.updater = updater;
  return application_shell_config_for(std::move(environment), std::move(pause_at));
}

shell::ShellConfig application_shell_config_for(SetupEnvironment environment,
                                                std::function<void(std::string_view moment)> pause_at) {
  // What the prepare hook made, handed to the setup hook on the loop's thread.
  struct StartUp {
    std::mutex mutex;
    std::optional<PreparedStart> prepared;  // guarded by mutex
  };
  auto start = std::make_shared<StartUp>();
  shell::ShellConfig config;
  config.files = &shell::frontend_files();
  // The lanes get their copy of `pause_at` here, before the next statement moves it away; the
  // other way round they could be given an empty one.
  config.invoke_handler = make_invoke_handler(
      std::make_shared<const commands::CommandTable>(commands::build_command_table()), pause_at);
  config.pause_at = std::move(pause_at);
  config.prepare = [environment, start](shell::ShellApp& app) -> tl::expected<void, std::string> {
    auto prepared = prepare_application(app, environment);
    if (!prepared) return tl::unexpected(std::move(prepared.error()));
    // Locked only once the preparation is done, as that may wait long for a database.
    std::lock_guard lock(start->mutex);
    start->prepared = std::move(*prepared);
    return {};
  };
  config.setup = [environment, start](shell::ShellApp& app) -> tl::expected<void, std::string> {
    std::optional<PreparedStart> prepared;
    {
      std::lock_guard lock(start->mutex);
      // The swap leaves the slot empty, so a second setup would find nothing and fail.
      prepared.swap(start->prepared);
    }
    if (!prepared) return tl::unexpected(std::string("the start-up work did not end"));
    return finish_application_setup(app, environment, std::move(*prepared));
  };
  config.setup_failure_dialog = startup_failure_dialog;
  return config;
}

tl::expected<shell::ShellConfig, std::string> build_on_configuration_thread(
    const std::function<shell::ShellConfig()>& build, std::size_t stack_bytes) {
  ConfigurationJob job;
  job.build = &build;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // The pthread calls return their error code rather than set errno. `made` keeps the first one: a
  // refused size, such as one below the system's minimum, skips the creation and is the error the
  // message reports.
  int made = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (made == 0) made = pthread_create(&thread, &attributes, run_configuration_job, &job);
  pthread_attr_destroy(&attributes);
  if (made != 0)
    return tl::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(made)));
  // Until this returns, the new thread uses `job` and `build`, which belong to this stack and to
  // the caller.
  pthread_join(thread, nullptr);
  if (!job.config) return tl::unexpected("building the generated configuration failed: " + job.failure);
  return std::move(*job.config);
}

int run_application(int argc, char** argv) {
  return run_application(argc, argv, default_updater_build_settings());
}

int run_application(int argc, char** argv, const UpdaterBuildSettings& updater) {
  return run_application(argc, argv, updater, nullptr);
}

int run_application(int argc, char** argv, const UpdaterBuildSettings& updater,
                    std::function<void(std::string_view moment)> pause_at) {
  // The program holds them from its first moment (hold_stop_signals_first.h
  // in its main's file); a program that does not is held from here, with
  // only the threads its libraries made before this letting them through.
  shell::hold_stop_signals();
  // An install starts a new executable this way before it puts it in
  // place: nothing of the application may start (no database, no network,
  // no window), only the version is told.
  if (shell::asks_for_version(argc, argv)) {
    std::printf("%s\n", updater.current_version.c_str());
    // printf may leave the text in the buffer, so the flush decides: a version that could not be
    // flushed gives a failing status.
    return std::fflush(stdout) == 0 ? 0 : shell::kExitStatusFatal;
  }
  auto config = build_on_configuration_thread(
      [&updater, &pause_at] { return application_shell_config_with(updater, pause_at); });
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return shell::kExitStatusFatal;
  }
  return shell::run_shell(argc, argv, std::move(*config));
}

}  // namespace quendrel
