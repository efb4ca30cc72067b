#include "application/updater_workload.h"

#include "application/batch_export_registry.h"

namespace quendrel {
namespace {

class CoreWorkload final : public UpdaterWorkload {
 public:
  explicit CoreWorkload(ApplicationCore core) : core_(std::move(core)) {}

  // As get_core_task answers them: a run whose end could not be saved (a full
  // disk) has ended, whatever the store still says.
  Result<std::vector<ProcessingRun>> list_active_processing_runs() override {
    auto stored = core_.processing_runs->store->list_active_processing_runs();
    if (!stored) return stored;
    std::vector<ProcessingRun> active;
    for (auto& run : *stored) {
      if (!core_.processing_runs->unsaved_endings.find(run.processing_run_id)) active.push_back(std::move(run));
    }
    return active;
  }
  std::vector<BatchExportTask> list_batch_export_tasks() override {
    return core_.batch_export_registry->list_batch_export_tasks();
  }

 private:
  ApplicationCore core_;
};

}  // namespace

std::shared_ptr<UpdaterWorkload> core_updater_workload(const ApplicationCore& core) {
  return std::make_shared<CoreWorkload>(core);
}

}  // namespace quendrel
