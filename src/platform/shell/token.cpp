/*
 * Makes a random token as hex text and compares two tokens by their SHA-256 digests, so a mismatch
 * takes equally long wherever the texts differ.
 */
#include "platform/shell/token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace quendrel::shell {

tl::expected<std::string, std::string> random_token_hex() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // May deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on from
    // `filled` until all 32 are there.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(std::string("no random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    // High half first, two digits for each byte: 0xA7 gives "a7" and 0x05 gives "05".
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

bool tokens_equal(std::string_view given, std::string_view expected) {
  // Digests of both sides have one length whatever was sent, so the
  // comparison below never stops early on a length difference.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0 && given.size() == expected.size();
}

}  // namespace quendrel::shell
