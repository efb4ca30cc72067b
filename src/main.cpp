// The process entry: everything happens in the run function.
#include "lib/run_application.h"
#include "platform/shell/hold_stop_signals_first.h"

int main(int argc, char** argv) {
  return quendrel::run_application(argc, argv);
}
