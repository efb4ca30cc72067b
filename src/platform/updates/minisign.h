// Minisign signatures, checked with libsodium: the public key as the update
// configuration holds it, the signature text a release carries, and the
// check of a package against both.
//
// Only the prehashed form ("ED": Ed25519 over the BLAKE2b-512 digest of the
// file) is accepted; the legacy form that signs the raw bytes is refused. The
// trusted comment is covered by the global signature, so its text can be
// relied on once the check passed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quendrel::updates {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The configured key: base64 of the whole public key file (its "untrusted
// comment:" line, then the key line). Failure: why it is not one.
tl::expected<MinisignPublicKey, std::string> parse_configured_public_key(std::string_view base64_text);
// One key line: base64 of "Ed", the key id and the 32 key bytes.
tl::expected<MinisignPublicKey, std::string> parse_public_key_line(std::string_view line);

// A signature file's four lines: "untrusted comment: ...", the signature,
// "trusted comment: ...", the global signature.
tl::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// The file's signature and the global signature over the trusted comment,
// both under `key`, whose id must be the signature's.
tl::expected<void, std::string> verify_minisign_signature(const MinisignPublicKey& key,
                                                          const MinisignSignature& signature,
                                                          std::string_view file_bytes);

}  // namespace quendrel::updates
