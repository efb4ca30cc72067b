/*
 * Adapts the application core to the updater's interface by passing each question on when it is
 * asked, so nothing is cached here.
 */
#include "application/updater_workload.h"

#include "application/batch_export_registry.h"

namespace quendrel {
namespace {

class CoreWorkload final : public UpdaterWorkload {
 public:
  explicit CoreWorkload(ApplicationCore core) : core_(std::move(core)) {}

  Result<std::vector<ProcessingRun>> list_active_processing_runs() override { return list_active_runs(core_); }
  std::vector<BatchExportTask> list_batch_export_tasks() override {
    return core_.batch_export_registry->list_batch_export_tasks();
  }
  // Null while a start is under way; otherwise starts stay refused until the last copy of the
  // returned pointer goes.
  std::shared_ptr<void> hold_starts_for_restart() override { return core_.work_starts->hold_for_restart(); }

 private:
  ApplicationCore core_;
};

}  // namespace

std::shared_ptr<UpdaterWorkload> core_updater_workload(const ApplicationCore& core) {
  return std::make_shared<CoreWorkload>(core);
}

}  // namespace quendrel
