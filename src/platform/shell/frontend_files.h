// The front end of the application (frontend/dist), built and embedded by the
// build.
#pragma once

#include "platform/shell/embedded_files.h"

namespace quendrel::shell {

const EmbeddedFiles& frontend_files();

}  // namespace quendrel::shell
