/*
 * Turns minisign text into fixed-size arrays and checks a file against them with libsodium. The
 * parsers decode the base64 lines and compare length and tag before copying bytes out, so a parsed
 * value is complete. The check then hashes the file, verifies that digest, and verifies the
 * trusted comment together with the signature; a caller may rely on the comment once that
 * succeeded, not after parsing alone.
 */
#include "platform/updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quendrel::updates {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The algorithm tags: "Ed" for keys and legacy signatures, "ED" for
// signatures over the BLAKE2b-512 digest.
constexpr std::array<std::uint8_t, 2> kKeyAlgorithm = {'E', 'd'};
constexpr std::array<std::uint8_t, 2> kPrehashedAlgorithm = {'E', 'D'};
// The same bytes as kKeyAlgorithm: in a signature they mean that the raw file was signed, and the
// case of the second letter is all that tells them from the accepted tag.
constexpr std::array<std::uint8_t, 2> kLegacyAlgorithm = {'E', 'd'};

bool sodium_ready() {
  // sodium_init() answers 0 the first time, 1 when the library is already set up and -1 on
  // failure, so both 0 and 1 count. The static keeps the first answer, a failure too, for the life
  // of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Four characters carry three bytes; the extra 3 leave room for an incomplete last group. A key
  // line of 56 characters gets 45 bytes of room and fills 42.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // With an end pointer given, libsodium stops at the first character outside the alphabet and
  // still reports success; this comparison is what refuses trailing text, a blank or a line break
  // included.
  if (end != text.data() + text.size()) return std::nullopt;
  bytes.resize(length);
  return bytes;
}

// The lines of a small text, each without its LF and a CR before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
bool starts_with_bytes(const std::vector<std::uint8_t>& bytes, const std::array<std::uint8_t, N>& prefix) {
  return bytes.size() >= N && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

tl::expected<MinisignPublicKey, std::string> parse_public_key_line(std::string_view line) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != 2 + 8 + 32)
    return tl::unexpected(std::string("the key line is not a minisign key"));
  if (!starts_with_bytes(*bytes, kKeyAlgorithm))
    return tl::unexpected(std::string("the key is not an Ed25519 key"));
  MinisignPublicKey key;
  // Bytes 0 and 1 are the tag, 2 to 9 the id, 10 to 41 the key; the length check above makes these
  // offsets valid.
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

tl::expected<MinisignPublicKey, std::string> parse_configured_public_key(std::string_view base64_text) {
  auto file = base64_decode(base64_text);
  if (!file) return tl::unexpected(std::string("the configured key is not base64"));
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return tl::unexpected(std::string("the configured key is not a minisign public key file"));
  }
  return parse_public_key_line(lines[1]);
}

tl::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return tl::unexpected(std::string("the signature does not have the four lines of a minisign signature"));
  }
  auto signature = base64_decode(lines[1]);
  if (!signature || signature->size() != 2 + 8 + 64) {
    return tl::unexpected(std::string("the signature line is not a minisign signature"));
  }
  if (starts_with_bytes(*signature, kLegacyAlgorithm)) {
    return tl::unexpected(std::string("legacy signatures over the raw file are not accepted"));
  }
  if (!starts_with_bytes(*signature, kPrehashedAlgorithm)) {
    return tl::unexpected(std::string("the signature algorithm is unknown"));
  }
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return tl::unexpected(std::string("the global signature is malformed"));
  MinisignSignature parsed;
  std::copy_n(signature->begin() + 2, 8, parsed.key_id.begin());
  std::copy_n(signature->begin() + 10, 64, parsed.signature.begin());
  // Kept byte for byte, since the global signature covers this text: trimming it further would
  // make the check fail.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), 64, parsed.global_signature.begin());
  return parsed;
}

tl::expected<void, std::string> verify_minisign_signature(const MinisignPublicKey& key,
                                                          const MinisignSignature& signature,
                                                          std::string_view file_bytes) {
  if (!sodium_ready()) return tl::unexpected(std::string("libsodium could not be initialised"));
  if (signature.key_id != key.key_id)
    return tl::unexpected(std::string("the signature was made with another key"));

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_state state;
  // No key, and a 64-byte output. BLAKE2b mixes the output length into its start state, so init
  // and final must be given the same size.
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(file_bytes.data()),
                            file_bytes.size());
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) !=
      0) {
    return tl::unexpected(std::string("the file's signature does not verify"));
  }

  // The global signature covers the 64 signature bytes followed by the comment, in this order,
  // which ties the comment to this one file: a 13-byte comment makes 77 signed bytes.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return tl::unexpected(std::string("the trusted comment's signature does not verify"));
  }
  return {};
}

}  // namespace quendrel::updates
