// A small stand-in for our executable in the install's tests: it records its
// version in a slot as the application does, and answers the version option
// with it. Anything else ends it with status 3.
#include <cstdio>
#include <cstring>

#include "platform/updates/executable_file.h"

extern "C" {
__attribute__((used)) constinit volatile quendrel::updates::VersionSlot quendrel_version_slot =
    quendrel::updates::make_version_slot("0.8.0");
}

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return 3;
  std::printf("%s\n", quendrel::updates::version_in_slot(quendrel_version_slot).c_str());
  return 0;
}
