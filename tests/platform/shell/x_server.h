// A private X server (Xvfb) for the window tests of this process.
#pragma once

namespace quendrel::shell::testing {

// Starts Xvfb on a free display and points DISPLAY at it, once per process.
// False when no X server can be started (the window tests then skip).
bool ensure_x_display();

}  // namespace quendrel::shell::testing
