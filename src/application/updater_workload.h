// What the updater's install gate sees of the application core: its active
// processing runs and its batch exports, and the gate of its work starts,
// which the restart holds.
#pragma once

#include <memory>

#include "application/application_core.h"
#include "infrastructure/updater/updater_service.h"

namespace quendrel {

// Over a copy of the core, which shares its run store and batch registry.
std::shared_ptr<UpdaterWorkload> core_updater_workload(const ApplicationCore& core);

}  // namespace quendrel
