// The application as a test build: the update service, its key and its
// certificate authority come from the environment, and the version from a
// slot in the file's own bytes, which a test rewrites in a copy of this
// executable to make a signed "newer" build of it.
//
//   QUENDREL_TEST_UPDATE_HOST   the update service ("127.0.0.1:PORT")
//   QUENDREL_TEST_UPDATE_KEY    base64 of the minisign public key file
//   QUENDREL_TEST_UPDATE_CA     the PEM file of the authority to trust
//   QUENDREL_TEST_STARTUP_DELAY_MS  the start-up check's wait
#include <chrono>
#include <cstdlib>
#include <string>

#include "lib/run_application.h"

// "QUENDREL-TEST-VERSION=" and the version, NUL-padded. Volatile, so that the
// compiler reads the bytes of the file and folds nothing.
extern "C" {
__attribute__((used)) volatile char quendrel_test_version_slot[64] = "QUENDREL-TEST-VERSION=0.8.0";
}

namespace {

std::string slot_version() {
  constexpr std::size_t kPrefix = sizeof("QUENDREL-TEST-VERSION=") - 1;
  std::string version;
  for (std::size_t i = kPrefix;
       i < sizeof quendrel_test_version_slot && quendrel_test_version_slot[i] != '\0'; ++i) {
    version.push_back(quendrel_test_version_slot[i]);
  }
  return version;
}

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  quendrel::UpdaterBuildSettings settings = quendrel::default_updater_build_settings();
  settings.current_version = slot_version();
  settings.host = variable("QUENDREL_TEST_UPDATE_HOST");
  settings.public_key = variable("QUENDREL_TEST_UPDATE_KEY");
  if (*variable("QUENDREL_TEST_UPDATE_CA") != '\0') settings.ca_file = variable("QUENDREL_TEST_UPDATE_CA");
  if (*variable("QUENDREL_TEST_STARTUP_DELAY_MS") != '\0') {
    settings.startup_delay =
        std::chrono::milliseconds(std::atoll(variable("QUENDREL_TEST_STARTUP_DELAY_MS")));
  }
  return quendrel::run_application(argc, argv, settings);
}
