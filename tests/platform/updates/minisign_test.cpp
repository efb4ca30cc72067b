// Minisign keys and signatures: ours against keys made per run, and against
// the minisign tool's own files where the tool is installed.
#include "platform/updates/minisign.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_tree.h"
#include "support/update_server.h"

namespace quendrel::updates {
namespace {

using testing::TestSigningKey;

// Runs the whole path from text to verdict: parse the key, parse the signature, then verify. The
// first failure ends it and its error is returned, so a failed result can come from any of the
// three stages.
tl::expected<void, std::string> check(const std::string& configured_key, const std::string& signature_text,
                                      std::string_view bytes) {
  auto key = parse_configured_public_key(configured_key);
  if (!key) return tl::unexpected(key.error());
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return tl::unexpected(signature.error());
  return verify_minisign_signature(*key, *signature, bytes);
}

// Keeps only lines closed by '\n': "a\nb\n" gives {"a", "b"}, while "a\nb" gives just {"a"}.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Undoes split_lines for text that ends in a line end, so a test can change one line and leave the
// rest byte for byte the same.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(Minisign, ASignatureVerifiesOnlyForItsBytesItsKeyAndItsTrustedComment) {
  TestSigningKey key;
  TestSigningKey other;
  const std::string bytes = "the new executable";
  const std::string good = key.sign(bytes, "timestamp:1\tfile:quendrel\tversion:0.9.0");
  ASSERT_TRUE(check(key.configured_public_key(), good, bytes).has_value());
  // Windows line ends and a missing final line end read the same.
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(key.configured_public_key(), crlf, bytes).has_value());
  EXPECT_TRUE(check(key.configured_public_key(), good.substr(0, good.size() - 1), bytes).has_value());

  auto tampered_comment = split_lines(good);
  // Index 2 is the third line, after the untrusted comment and the signature. The signature over
  // the bytes still holds here, so only the one covering the trusted comment can reject this text.
  tampered_comment.at(2) = "trusted comment: timestamp:1\tfile:quendrel\tversion:0.9.1";
  auto swapped_key_id = split_lines(other.sign(bytes));

  // The name views a string literal; the other fields own their text because rows are built from
  // temporaries.
  struct Case {
    std::string_view name;
    std::string key;
    std::string signature;
    std::string bytes;
  };
  // For the three-line row, the search starts at size - 2 to step over the final line end. With
  // "a\nb\nc\nd\n" (size 8) it starts at 6, finds the '\n' at 5 and keeps 6 characters,
  // "a\nb\nc\n".
  const Case kCases[] = {
      {"other bytes", key.configured_public_key(), good, "the new executable!"},
      {"another key's signature", key.configured_public_key(), other.sign(bytes), bytes},
      {"verified under another key", other.configured_public_key(), good, bytes},
      {"a tampered trusted comment", key.configured_public_key(), join_lines(tampered_comment), bytes},
      {"the legacy form over the raw bytes", key.configured_public_key(), key.sign_legacy(bytes), bytes},
      {"three lines", key.configured_public_key(), good.substr(0, good.rfind('\n', good.size() - 2) + 1), bytes},
      {"no text", key.configured_public_key(), "", bytes},
      {"a key that is not base64", "!!!", good, bytes},
      {"a bare key line instead of the key file", "RWQPluk9dQbaJ3UCw2KNrbWwT4TFLJ65lapXVUOdF/xJ+7wj3CW3Smq7", good,
       bytes},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(check(c.key, c.signature, c.bytes).has_value());
  }
}

TEST(Minisign, TheRepositoryKeyReadsAsAKey) {
  // The key this build is configured with; that of a build from the
  // repository is a valid key file whose secret half nobody holds.
  auto key = parse_configured_public_key(QUENDREL_UPDATE_PUBLIC_KEY);
  // The streamed error is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a key.
  EXPECT_TRUE(key.has_value()) << key.error();
}

TEST(Minisign, SignaturesOfTheMinisignToolVerify) {
  if (std::system("command -v minisign > /dev/null 2>&1") != 0) GTEST_SKIP() << "the minisign tool is not installed";
  testing::TempTree tree;
  const auto pub = tree.path("key.pub");
  const auto sec = tree.path("key.sec");
  const auto file = tree.write("package", "the bytes of a release");
  // -W makes a key without a password, so neither this command nor the signing below stops at a
  // prompt.
  const std::string make_key = "minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(make_key.c_str()), 0);
  const std::string sign = "minisign -S -s '" + sec.string() + "' -m '" + file.string() +
                           "' -t 'version:1.2.3' > /dev/null 2>&1";
  ASSERT_EQ(std::system(sign.c_str()), 0);

  std::string key_file = testing::read_file_bytes(pub);
  // The encoded length counts the terminating NUL: 3 input bytes need 5 characters here, and the
  // resize below cuts them to 4. A NUL left in the string would become part of the configured key.
  std::string configured(sodium_base64_ENCODED_LEN(key_file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(configured.data(), configured.size(), reinterpret_cast<const unsigned char*>(key_file.data()),
                    key_file.size(), sodium_base64_VARIANT_ORIGINAL);
  configured.resize(std::strlen(configured.c_str()));
  const std::string signature = testing::read_file_bytes(file.string() + ".minisig");
  EXPECT_TRUE(check(configured, signature, "the bytes of a release").has_value());
  EXPECT_FALSE(check(configured, signature, "other bytes").has_value());
  // Parsed again because check returns only a verdict. The field holds the text given with -t,
  // without the "trusted comment: " prefix.
  auto parsed = parse_minisign_signature(signature);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->trusted_comment, "version:1.2.3");
}

}  // namespace
}  // namespace quendrel::updates
