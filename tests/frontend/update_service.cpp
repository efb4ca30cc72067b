// A local update service for the front end's end-to-end tests: it offers a
// signed "newer" build of the test executable it is given (the same bytes with
// the version slot rewritten) to that executable's version, and nothing newer
// to any other. The package is sent in throttled chunks, so the page sees the
// download's progress.
//
//   quendrel_test_update_service EXECUTABLE FOLDER
//
// The certificate authority goes under FOLDER. Once serving, one line goes to
// standard output:
//   host=127.0.0.1:PORT key=BASE64 ca=PATH version=0.9.0 size=BYTES
// The service runs until its standard input ends or it is signalled.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "domain/json_value.h"
#include "support/update_server.h"

namespace {

constexpr std::string_view kOldVersion = "0.8.0";
constexpr std::string_view kNewVersion = "0.9.0";
// Release notes with line breaks and text that would be markup in HTML: the
// page must show them as they are.
constexpr std::string_view kNotes = "Faster search.\nExports keep <b>bold</b> text.\n\nFixes & more";
constexpr std::string_view kNotesZh = "更快的搜索。\n导出保留 <b>粗体</b>。";
// The package in this many chunks, this far apart: about two seconds.
constexpr std::size_t kChunks = 20;
constexpr std::chrono::milliseconds kPause{100};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " EXECUTABLE FOLDER\n";
    return 2;
  }
  namespace testing = quendrel::testing;
  using testing::json_text;
  testing::TestSigningKey key;
  auto newer = testing::newer_test_build(argv[1], key);
  if (!newer) {
    std::cerr << argv[1] << " has no version slot of " << kOldVersion << "\n";
    return 2;
  }
  auto package = std::make_shared<const std::string>(std::move(newer->bytes));
  const std::string signature = std::move(newer->signature);
  testing::TestCertificates certificates(std::filesystem::path(argv[2]) / "tls");
  testing::TestServer server(certificates);
  const std::string manifest =
      "{\"version\":" + json_text(kNewVersion) + ",\"notes\":" + json_text(kNotes) +
      ",\"notes_zh\":" + json_text(kNotesZh) + ",\"pub_date\":\"2026-12-01T00:00:00Z\",\"size\":" +
      std::to_string(package->size()) + ",\"url\":" + json_text(server.origin() + "/package") +
      ",\"signature\":" + json_text(signature) + "}";

  server.get("/api/v1/desktop/updates/linux/x86_64/(.*)",
             [&manifest](const httplib::Request& request, httplib::Response& response) {
               if (request.matches[1].str() != kOldVersion) {
                 response.status = 204;
                 return;
               }
               response.set_content(manifest, "application/json");
             });
  server.get("/package", [package](const httplib::Request&, httplib::Response& response) {
    const std::size_t chunk = package->size() / kChunks + 1;
    response.set_content_provider(
        package->size(), "application/octet-stream",
        [package, chunk](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset > 0) std::this_thread::sleep_for(kPause);
          return sink.write(package->data() + offset, std::min(chunk, package->size() - offset));
        });
  });
  server.start();

  std::cout << "host=" << server.host() << " key=" << key.configured_public_key()
            << " ca=" << certificates.ca_file().string() << " version=" << kNewVersion
            << " size=" << package->size() << std::endl;
  // Until the test closes our input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
