// A small stand-in for our executable in the install's tests: it records its
// version in a slot as the application does, and answers the version option
// with it. Anything else ends it with status 3.
//
// Started as a package's trial start with QUENDREL_TEST_SWAP_PATH set, it
// first puts something else at that path, as another process might while an
// install runs: QUENDREL_TEST_SWAP_KIND "fifo", "folder", "socket", or
// "symlink:TARGET" for a symbolic link to TARGET.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/updates/executable_file.h"

extern "C" {
__attribute__((used)) constinit volatile quendrel::updates::VersionSlot quendrel_version_slot =
    quendrel::updates::make_version_slot("0.8.0");
}

namespace {

bool put_unix_socket(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The socket file stays after the process has gone.
  return socket >= 0 && ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool swap(const char* path, std::string_view kind) {
  if (::unlink(path) != 0) return false;
  if (kind == "fifo") return ::mkfifo(path, 0755) == 0;
  if (kind == "folder") return ::mkdir(path, 0755) == 0;
  if (kind == "socket") return put_unix_socket(path);
  if (kind.starts_with("symlink:")) return ::symlink(std::string(kind.substr(8)).c_str(), path) == 0;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return 3;
  if (const char* path = std::getenv("QUENDREL_TEST_SWAP_PATH")) {
    const char* kind = std::getenv("QUENDREL_TEST_SWAP_KIND");
    if (!swap(path, kind != nullptr ? kind : "")) return 4;
  }
  std::printf("%s\n", quendrel::updates::version_in_slot(quendrel_version_slot).c_str());
  return 0;
}
