#include "lib/run_application.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "commands/command_table.h"
#include "lib/invoke_handler.h"
#include "lib/setup.h"
#include "lib/startup_alerts.h"
#include "platform/shell/frontend_files.h"

namespace quendrel {
namespace {

struct ConfigurationJob {
  const std::function<shell::ShellConfig()>* build = nullptr;
  std::optional<shell::ShellConfig> config;
  std::string failure;
};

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
  shell::ShellConfig config;
  config.files = &shell::frontend_files();
  config.invoke_handler =
      make_invoke_handler(std::make_shared<const commands::CommandTable>(commands::build_command_table()));
  config.setup = [](shell::ShellApp& app) {
    return setup_application(app, SetupEnvironment::from_process());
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
  int made = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (made == 0) made = pthread_create(&thread, &attributes, run_configuration_job, &job);
  pthread_attr_destroy(&attributes);
  if (made != 0)
    return tl::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(made)));
  pthread_join(thread, nullptr);
  if (!job.config) return tl::unexpected("building the generated configuration failed: " + job.failure);
  return std::move(*job.config);
}

int run_application(int argc, char** argv) {
  auto config = build_on_configuration_thread(application_shell_config);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return shell::kExitStatusFatal;
  }
  return shell::run_shell(argc, argv, std::move(*config));
}

}  // namespace quendrel
