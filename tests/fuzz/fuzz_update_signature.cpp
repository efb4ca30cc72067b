// What a hostile update service controls, from arbitrary bytes: the signature
// text of a release and the package it signs. The first blank line splits the
// input into the two. Reading never crashes; a signature that verifies under
// the repository's key would mean someone holds its secret half.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/updates/executable_file.h"
#include "platform/updates/minisign.h"
#include "platform/updates/update_facility.h"

using namespace quendrel::updates;

namespace {

// The key the build is configured with.
constexpr std::string_view kRepositoryKey = QUENDREL_UPDATE_PUBLIC_KEY;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t feed = input.find("\n\n");
  std::string_view signature_text = input.substr(0, feed);
  std::string_view package = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 2);

  static const MinisignPublicKey key = *parse_configured_public_key(kRepositoryKey);
  (void)parse_configured_public_key(signature_text);
  (void)check_elf_executable(package);
  if (auto signature = parse_minisign_signature(signature_text)) {
    (void)trusted_comment_version(signature->trusted_comment);
    if (verify_minisign_signature(key, *signature, package)) std::abort();
  }
  return 0;
}
