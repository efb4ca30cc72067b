// For the file of a program's main, and only there: holds the stop signals
// (hold_stop_signals) before any library is initialized. Libraries start
// threads of their own before main (WebKit's JavaScript engine does), and a
// thread keeps the mask it was made with; so the program's first moment is
// the executable's own pre-initialization, which runs before theirs.
#pragma once

#include "platform/shell/stop_signals.h"

namespace quendrel::shell::detail {

inline void hold_stop_signals_first(int, char**, char**) { hold_stop_signals(); }

// Internal linkage: one entry per program, from its main's file.
__attribute__((section(".preinit_array"), used)) static void (*const kHoldStopSignalsFirst)(int, char**, char**) =
    hold_stop_signals_first;

}  // namespace quendrel::shell::detail
