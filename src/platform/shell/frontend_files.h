// The front end of the application, embedded by the build: the built front
// end (frontend/dist) when it exists, else the placeholder page of this folder.
#pragma once

#include "platform/shell/embedded_files.h"

namespace quendrel::shell {

const EmbeddedFiles& frontend_files();

}  // namespace quendrel::shell
