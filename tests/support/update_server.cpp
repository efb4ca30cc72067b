/*
 * Builds signed update material and serves it over loopback, using libsodium for minisign-style
 * signatures, OpenSSL for certificates and httplib for the server. Certificates are written as PEM
 * files first, and the HTTPS server then loads them by path. A server binds its port on
 * construction, takes its routes next, and answers on its own thread once started. Failures in key
 * or certificate setup are thrown as runtime_error through require.
 */
#include "support/update_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "domain/json_value.h"

namespace quendrel::testing {
namespace {

// The encoded length from libsodium includes the closing NUL, so the string is cut back to the
// text. For example, 42 bytes need a 57-byte buffer and leave 56 characters.
std::string base64(const std::uint8_t* bytes, std::size_t length) {
  std::string out(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Prints the id as a little-endian number, last byte first: bytes 01 02 03 04 05 06 07 08 give
// 0807060504030201. Each snprintf writes two digits and a NUL that the next one overwrites, hence
// 17 bytes for 16 digits.
std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
  return std::string(text, 16);
}

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* new_ec_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "EC key");
  return key;
}

// The context gives OpenSSL the subject and issuer certificates, which a value such as "hash"
// needs to compute the key identifier from the subject's public key. X509_add_ext stores a copy,
// so the local extension is freed here.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null issuer makes the certificate self-signed: its own name becomes the issuer name and its
// own key signs it. Pass issuer and issuer_key together. The caller owns the result.
X509* new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                      bool authority) {
  X509* certificate = X509_new();
  require(certificate != nullptr, "certificate");
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Validity starts an hour in the past, so a slightly slower clock still accepts the certificate,
  // and ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : certificate;
  if (authority) {
    add_extension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    // The address needs an IP entry of its own, since clients do not match an IP address against
    // DNS names.
    add_extension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(certificate, signer, NID_ext_key_usage, "serverAuth");
  }
  add_extension(certificate, signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the name, dates, key and extensions set above.
  // X509_sign returns the signature size, or 0 on failure.
  require(X509_sign(certificate, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return certificate;
}

// A null certificate or key is left out, so one helper writes either kind of file. The key is
// written without encryption, as no cipher is given.
void write_pem(const std::filesystem::path& file, X509* certificate, EVP_PKEY* key) {
  FILE* out = std::fopen(file.c_str(), "wb");
  require(out != nullptr, "pem file");
  if (certificate != nullptr) PEM_write_X509(out, certificate);
  if (key != nullptr) PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
}

}  // namespace

TestSigningKey::TestSigningKey() {
  // sodium_init returns 1 when the library is already initialised, so a second key in the same run
  // passes too.
  require(sodium_init() >= 0, "sodium");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

// Encodes twice: the 42-byte key record (2 tag bytes, 8 of id, 32 of key) becomes the second line
// of the key file, and then the whole file text is encoded again.
std::string TestSigningKey::configured_public_key() const {
  std::vector<std::uint8_t> line = {'E', 'd'};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), public_key_.begin(), public_key_.end());
  std::string file = "untrusted comment: minisign public key: " + key_id_hex(key_id_) + "\n" +
                     base64(line.data(), line.size()) + "\n";
  return base64(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

// Signs the 64-byte BLAKE2b digest of the content instead of the content itself, which the "ED"
// tag announces. The result is four lines: untrusted comment, signature record, trusted comment,
// global signature.
std::string TestSigningKey::sign(std::string_view bytes, std::string_view trusted_comment) const {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
  std::vector<std::uint8_t> line = {'E', 'D'};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), signature.begin(), signature.end());
  // The global signature covers the first signature followed by the trusted comment, so neither
  // can be exchanged alone. The comment text signed here must match the printed one byte for byte,
  // without its "trusted comment: " prefix.
  std::vector<std::uint8_t> comment(signature.begin(), signature.end());
  comment.insert(comment.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, comment.data(), comment.size(), secret_key_.data());
  return "untrusted comment: signature from a test key\n" + base64(line.data(), line.size()) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global.data(), global.size()) +
         "\n";
}

// Differs from sign in passing the raw bytes to Ed25519 without hashing them first, under the tag
// "Ed". The trusted comment is fixed.
std::string TestSigningKey::sign_legacy(std::string_view bytes) const {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), secret_key_.data());
  std::vector<std::uint8_t> line = {'E', 'd'};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), signature.begin(), signature.end());
  const std::string trusted = "timestamp:1";
  std::vector<std::uint8_t> comment(signature.begin(), signature.end());
  comment.insert(comment.end(), trusted.begin(), trusted.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, comment.data(), comment.size(), secret_key_.data());
  return "untrusted comment: legacy\n" + base64(line.data(), line.size()) + "\ntrusted comment: " + trusted +
         "\n" + base64(global.data(), global.size()) + "\n";
}

// Only the authority's certificate reaches the disk; its private key is freed at the end, so
// nothing more can be issued from it afterwards.
TestCertificates::TestCertificates(const std::filesystem::path& folder)
    : ca_file_(folder / "ca.pem"),
      certificate_file_(folder / "server.pem"),
      key_file_(folder / "server-key.pem") {
  std::filesystem::create_directories(folder);
  EVP_PKEY* ca_key = new_ec_key();
  X509* ca = new_certificate(ca_key, "Quendrel test authority", nullptr, nullptr, 1, true);
  EVP_PKEY* server_key = new_ec_key();
  X509* server = new_certificate(server_key, "127.0.0.1", ca, ca_key, 2, false);
  write_pem(ca_file_, ca, nullptr);
  write_pem(certificate_file_, server, nullptr);
  write_pem(key_file_, nullptr, server_key);
  X509_free(server);
  EVP_PKEY_free(server_key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
}

TestCertificates::~TestCertificates() = default;

// The unique_ptr in TestServer needs this type complete where the constructors and destructor are
// compiled, so it has to be defined above them.
struct TestServer::Runner {
  std::thread thread;
};

TestServer::TestServer(const TestCertificates& certificates) : secure_(true) {
  server_ = std::make_unique<httplib::SSLServer>(certificates.server_certificate_file().c_str(),
                                                 certificates.server_key_file().c_str());
  // Binding here rather than in start makes the port known early, so origin() can go into a
  // manifest before any route is served.
  port_ = static_cast<std::uint16_t>(server_->bind_to_any_port("127.0.0.1"));
}

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {
  port_ = static_cast<std::uint16_t>(server_->bind_to_any_port("127.0.0.1"));
}

// stop comes before join, because the thread returns only when listening ends. runner_ is null if
// start was never called.
TestServer::~TestServer() {
  server_->stop();
  if (runner_ && runner_->thread.joinable()) runner_->thread.join();
}

std::string TestServer::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::origin() const {
  return std::string(secure_ ? "https://" : "http://") + host();
}

void TestServer::get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, std::move(handler));
}

// Returns once the server reports that it is running, so a test can connect straight away. Call it
// once: replacing a Runner whose thread is still joinable ends the program. The thread uses a
// plain pointer to the server, which stays valid because the destructor joins before members are
// destroyed.
void TestServer::start() {
  runner_ = std::make_unique<Runner>();
  runner_->thread = std::thread([server = server_.get()] { server->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

std::optional<NewerTestBuild> newer_test_build(const std::filesystem::path& executable,
                                               const TestSigningKey& key, std::string_view version) {
  constexpr std::string_view kMarker = "QUENDREL-VERSION=";
  constexpr std::size_t kSlotBytes = 64;
  NewerTestBuild build;
  build.bytes = read_file_bytes(executable);
  const std::size_t slot = build.bytes.find(std::string(kMarker) + "0.8.0");
  // The marker takes 17 of the 64 bytes and at least one NUL must remain, so a version may have up
  // to 46 characters; longer ones return nothing.
  if (slot == std::string::npos || kMarker.size() + version.size() >= kSlotBytes) return std::nullopt;
  // The whole slot, NUL-padded as a build of that version holds it.
  std::string rewritten = std::string(kMarker) + std::string(version);
  rewritten.resize(kSlotBytes, '\0');
  // Replacing 64 bytes with 64 keeps the file size and every later offset unchanged.
  build.bytes.replace(slot, kSlotBytes, rewritten);
  // Signed after the rewrite, so the signature matches the bytes that are offered.
  build.signature = key.sign(build.bytes, "timestamp:1\tfile:quendrel\tversion:" + std::string(version));
  return build;
}

std::string json_text(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

}  // namespace quendrel::testing
