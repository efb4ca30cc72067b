#include "lib/updater_setup.h"

#include <utility>

#include "application/updater_workload.h"
#include "domain/processing_run.h"
#include "platform/fs/file_descriptor.h"
#include "platform/threads/background_threads.h"
#include "platform/updates/executable_file.h"

#ifndef QUENDREL_UPDATE_HOST
#error "QUENDREL_UPDATE_HOST names the update service; the build sets it"
#endif
#ifndef QUENDREL_UPDATE_PUBLIC_KEY
#error "QUENDREL_UPDATE_PUBLIC_KEY is the update key; the build sets it"
#endif

namespace quendrel {
namespace {

class ShellCommandHost final : public commands::CommandHost {
 public:
  explicit ShellCommandHost(shell::ShellApp& app) : app_(app) {}

  void emit_updater_status(const UpdaterStatus& status) override {
    auto payload = commands::result_to_json_value(status);
    if (payload) app_.emit(kUpdaterStatusEvent, *payload);
  }
  RestartRefusal restart_application(const RestartGate& may_restart) override {
    // Nothing writes the databases when the new start closes their
    // descriptors: the gate has closed the starts of scans and batch exports
    // and seen none under way, and the commands that write beside the loop
    // (favourites, preferences and cancels, each on its lane) wait for the
    // writers that the restart's write-out holds from its copy to the exec;
    // one waiting there is cut unanswered by the exec, and the page asks the
    // new image again.
    switch (app_.restart_if(may_restart)) {
      case shell::ShellApp::RestartRefusal::called_off:
        return RestartRefusal::called_off;
      case shell::ShellApp::RestartRefusal::failed:
        break;
    }
    return RestartRefusal::failed;
  }
  tl::expected<void, std::string> open_in_system_browser(std::string_view url) override {
    return app_.open_in_system_browser(url);
  }

 private:
  shell::ShellApp& app_;
};

}  // namespace

// This build's version in its own bytes, where the updater of an older build
// reads it in the downloaded file. The running version is read from here as
// well (volatile: from the file, never folded), so that a test build's copy
// with this slot rewritten is that version throughout.
extern "C" {
__attribute__((used)) constinit volatile updates::VersionSlot quendrel_version_slot =
    updates::make_version_slot(kApplicationVersion);
}

std::string application_version() {
  return updates::version_in_slot(quendrel_version_slot);
}

UpdaterBuildSettings default_updater_build_settings() {
  UpdaterBuildSettings settings;
  settings.current_version = application_version();
  settings.host = QUENDREL_UPDATE_HOST;
  settings.public_key = QUENDREL_UPDATE_PUBLIC_KEY;
  return settings;
}

UpdaterService build_updater_service(const ApplicationCore& core, const UpdaterBuildSettings& settings) {
  const std::string user_agent = "Quendrel/" + settings.current_version;
  // Taken once at start: the path stays the install target even after the
  // file was replaced.
  const std::filesystem::path executable = fs::running_executable_path();

  UpdaterSettings updater;
  updater.installation_method = updates::executable_accepts_updates(executable) ? InstallationMethod::BuiltIn
                                                                                : InstallationMethod::Website;
  // An install cut off while it wrote the new file left that file beside
  // this one; nobody else will ever remove it.
  if (updater.installation_method == InstallationMethod::BuiltIn) {
    updates::remove_abandoned_replacements(executable);
  }
  updates::UpdateFacilityConfig facility;
  facility.endpoint = updates::update_endpoint_for_host(settings.host);
  facility.public_key = settings.public_key;
  facility.user_agent = user_agent;
  facility.ca_file = settings.ca_file;
  facility.executable = executable;
  facility.download_time_limit = settings.download_time_limit;
  updater.build_facility = [facility] { return updates::make_update_facility(facility); };
  updater.release_endpoint = ReleaseEndpoint{settings.host, settings.ca_file, user_agent};
  return new_updater_service(core_updater_workload(core), settings.current_version, std::move(updater));
}

std::shared_ptr<commands::CommandHost> shell_command_host(shell::ShellApp& app) {
  return std::make_shared<ShellCommandHost>(app);
}

bool start_updater_startup_check(shell::ShellApp& app, const UpdaterService& service,
                                 std::chrono::milliseconds delay) {
  // The shell waits for this thread as it ends, so `app` outlives it; the
  // wait and the check itself give way to a stop at exit.
  return spawn_named_thread(std::string(kUpdaterStartupCheckThread), [&app, service, delay] {
    if (!wait_unless_stopped(delay)) return;
    ShellCommandHost host(app);
    startup_update_check(service, host);
  });
}

}  // namespace quendrel
