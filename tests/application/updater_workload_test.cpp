// The install gate over a real core: a queued scan run in the index database
// and an active batch in the registry hold the install back; once both have
// ended, it may go on.
#include "application/updater_workload.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "application/batch_export_registry.h"

namespace quendrel {
namespace {

class UpdaterWorkloadTest : public testing::AppFixture {};

TEST_F(UpdaterWorkloadTest, TheGateSeesTheCoresRunsAndBatches) {
  UpdaterSettings settings;
  UpdaterService service = new_updater_service(core_updater_workload(core_), "0.8.0", std::move(settings));
  EXPECT_FALSE(is_scan_or_export_running(service));

  ProcessingRun run;
  run.processing_run_id = "boundary-1-1-1";
  run.status = ProcessingRunStatus::Queued;
  ASSERT_TRUE(repository_->save_processing_run(run).has_value());
  EXPECT_TRUE(is_scan_or_export_running(service));
  // A run whose end could not be saved (a full disk) has ended for the gate too.
  ProcessingRun ended = run;
  ended.status = ProcessingRunStatus::Failed;
  core_.processing_runs->unsaved_endings.remember(ended);
  EXPECT_FALSE(is_scan_or_export_running(service));
  core_.processing_runs->unsaved_endings.save_again(*repository_);
  run.status = ProcessingRunStatus::Queued;
  ASSERT_TRUE(repository_->save_processing_run(run).has_value());
  EXPECT_TRUE(is_scan_or_export_running(service));
  run.status = ProcessingRunStatus::Succeeded;
  ASSERT_TRUE(repository_->save_processing_run(run).has_value());
  EXPECT_FALSE(is_scan_or_export_running(service));

  // A copy of the core taken after the service still shares the registry.
  ApplicationCore later = core_;
  BatchExportTask task;
  task.task_id = "export-1-1";
  auto registered = later.batch_export_registry->register_batch_export_task(
      task, std::make_shared<BatchExportCancelFlag>(false));
  ASSERT_TRUE(registered.has_value());
  EXPECT_TRUE(is_scan_or_export_running(service));
  ASSERT_TRUE(later.batch_export_registry->request_batch_export_cancel("export-1-1"));
  EXPECT_TRUE(is_scan_or_export_running(service));
  later.batch_export_registry->mark_batch_export_cancelled("export-1-1");
  EXPECT_FALSE(is_scan_or_export_running(service));
}

}  // namespace
}  // namespace quendrel
