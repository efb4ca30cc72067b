// The updater's commands as the shell runs them: the missing-state refusal
// naming `service`, the status, a check that never rejects, the refusals as
// error objects, the download page, and the install's task failure.
#include <stdexcept>

#include <gtest/gtest.h>

#include "command_support.h"
#include "commands/updater_commands.h"
#include "infrastructure/updater/updater_fakes.h"

namespace quendrel::commands {
namespace {

using testing::call;

// Stands in for the shell: it keeps the status events and opened addresses in arrival order, so a
// test can check what a command asked of its host as well as what it answered.
class FakeHost final : public CommandHost {
 public:
  void emit_updater_status(const UpdaterStatus& status) override { events.push_back(status); }
  RestartRefusal restart_application(const RestartGate&) override { return RestartRefusal::failed; }
  // The address is recorded before the switch is looked at, so a refused open still appears in
  // `opened`. The launcher's error text exists to be looked for in the reply, where it must not
  // appear.
  tl::expected<void, std::string> open_in_system_browser(std::string_view url) override {
    opened.emplace_back(url);
    if (!browser_starts) return tl::unexpected(std::string("no launcher"));
    return {};
  }
  std::vector<UpdaterStatus> events;
  std::vector<std::string> opened;
  bool browser_starts = true;
};

// Throws a plain exception, not an error result, when the active runs are listed. The other two
// methods answer normally, so a failure seen by the test comes from that one call.
class ThrowingWorkload final : public UpdaterWorkload {
 public:
  Result<std::vector<ProcessingRun>> list_active_processing_runs() override {
    throw std::runtime_error("the store went away");
  }
  std::vector<BatchExportTask> list_batch_export_tasks() override { return {}; }
  std::shared_ptr<void> hold_starts_for_restart() override { return std::make_shared<int>(); }
};

class UpdaterCommands : public ::testing::Test {
 protected:
  // The service is built over the fixture's own facility and host. A test can therefore change
  // `facility_->on_check` or `host_->browser_starts` after this call and still affect the next
  // command.
  SharedObjects shared(
      std::shared_ptr<UpdaterWorkload> workload = std::make_shared<::quendrel::testing::FakeWorkload>()) {
    UpdaterSettings settings;
    // The lambda captures the fixture and reads `facility_` when the service asks for it, so the
    // returned objects must not be used after the fixture is gone.
    settings.build_facility =
        [this]() -> tl::expected<std::shared_ptr<updates::UpdateFacility>, std::string> { return facility_; };
    auto service = std::make_shared<const UpdaterService>(
        new_updater_service(std::move(workload), "0.8.0", std::move(settings)));
    SharedObjects objects;
    // Hands out the same service on each request, so state left by one command is seen by the next
    // one in the same test.
    objects.service = [service] { return service; };
    objects.host = host_;
    return objects;
  }
  static std::string text(const CommandReply& reply) { return to_json_text(reply.value()); }

  std::shared_ptr<::quendrel::testing::FakeFacility> facility_ =
      std::make_shared<::quendrel::testing::FakeFacility>();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

TEST_F(UpdaterCommands, WithoutTheServiceEveryUpdaterCommandIsRefusedNamingIt) {
  for (std::string_view command : {"get_updater_status", "check_for_updates", "download_update",
                                   "install_update", "open_desktop_download_page"}) {
    SCOPED_TRACE(command);
    CommandReply reply = call(command, "{}", SharedObjects{});
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value(), JsonValue("The state object `service` of command `" + std::string(command) +
                                     "` must be registered before the command is used"));
  }
}

TEST_F(UpdaterCommands, StatusCheckAndRefusalsAnswerAsThePageReadsThem) {
  SharedObjects objects = shared();
  // The unrelated argument shows that an unknown member does not make the command fail.
  CommandReply status = call("get_updater_status", R"({"unrelated":1})", objects);
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(text(status), R"({"current_version":"0.8.0","installation_method":"built_in","phase":"idle",)"
                          R"("checked_at_ms":null,"up_to_date":false,"update":null,"download_progress":null,)"
                          R"("error_code":null})");

  // The failed check still resolves: the failure is reported through `error_code` in the status,
  // not as a rejection.
  facility_->on_check = [] {
    return tl::expected<std::optional<updates::ReleaseUpdate>, std::string>(
        tl::unexpected(std::string("offline")));
  };
  CommandReply checked = call("check_for_updates", "{}", objects);
  ASSERT_TRUE(checked.resolved);
  EXPECT_EQ(*checked.value().find_string("error_code"), "application.updater_check_failed");
  // The count covers the status read and the check together; one failed check accounts for two
  // events.
  EXPECT_EQ(host_->events.size(), 2u);

  // The failed check left no update behind, so downloading and installing are refused with the
  // same code and message.
  for (std::string_view command : {"download_update", "install_update"}) {
    SCOPED_TRACE(command);
    CommandReply refused = call(command, "{}", objects);
    ASSERT_FALSE(refused.resolved);
    EXPECT_EQ(*refused.value().find_string("code"), "application.updater_no_pending_update");
    EXPECT_EQ(*refused.value().find_string("message"), "No update package is ready to install");
  }
}

TEST_F(UpdaterCommands, TheDownloadPageOpensInTheBrowserOrTheCallFailsWithoutTheLaunchersText) {
  SharedObjects objects = shared();
  CommandReply opened = call("open_desktop_download_page", "{}", objects);
  ASSERT_TRUE(opened.resolved);
  EXPECT_EQ(opened.value(), JsonValue());
  EXPECT_EQ(host_->opened, std::vector<std::string>{std::string(desktop_download_page())});

  host_->browser_starts = false;
  CommandReply failed = call("open_desktop_download_page", "{}", objects);
  ASSERT_FALSE(failed.resolved);
  EXPECT_EQ(
      text(failed),
      R"({"category":"io","code":"application.desktop_session_browser_open_failed","component":"application",)"
      R"("details":{},"evidence":null,"message":"The system browser could not be opened","retryable":true,)"
      R"("severity":"error"})");
}

TEST_F(UpdaterCommands, AnInstallWhoseWorkStopsUnexpectedlyAnswersItsTaskFailure) {
  // No update is pending here either, yet the answer is the task failure, not the
  // no-pending-update refusal: the workload is asked before that refusal is given. The exception
  // must end as a rejected reply and not escape from `call`.
  CommandReply reply = call("install_update", "{}", shared(std::make_shared<ThrowingWorkload>()));
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(*reply.value().find_string("code"), "application.updater_install_task_failed");
  EXPECT_EQ(*reply.value().find_string("message"), "The update installer task stopped unexpectedly");
  // The exception's text stays inside; the caller gets the fixed message alone.
  EXPECT_EQ(text(reply).find("store went away"), std::string::npos);
}

}  // namespace
}  // namespace quendrel::commands
