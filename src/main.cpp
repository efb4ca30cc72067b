// Until the desktop shell exists, the executable reports what this build holds.
#include <cstdio>

int main() {
  std::puts("Quendrel 0.8.0 (development build)");
  std::puts("This build contains the domain records library only: no window, no scanning, no storage yet.");
  return 0;
}
