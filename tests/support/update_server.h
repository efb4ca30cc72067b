// What the updater's tests stand on: minisign key pairs made per run, a
// throwaway certificate authority, and local HTTPS (and plain HTTP) servers
// whose routes each test writes itself.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/file_bytes.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quendrel::testing {

// A minisign key pair of this run; its secret half lives in memory only.
class TestSigningKey {
 public:
  TestSigningKey();

  // Base64 of the public key file, as the update configuration holds it.
  std::string configured_public_key() const;
  // The text of a prehashed ("ED") signature of `bytes`.
  std::string sign(std::string_view bytes,
                   std::string_view trusted_comment = "timestamp:1\tfile:quendrel") const;
  // The same in the legacy form over the raw bytes ("Ed").
  std::string sign_legacy(std::string_view bytes) const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// A certificate authority of this run and a server certificate it issued for
// 127.0.0.1 and localhost.
class TestCertificates {
 public:
  explicit TestCertificates(const std::filesystem::path& folder);
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The authority's certificate as a PEM file, for the client.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& server_certificate_file() const { return certificate_file_; }
  const std::filesystem::path& server_key_file() const { return key_file_; }

 private:
  std::filesystem::path ca_file_;
  std::filesystem::path certificate_file_;
  std::filesystem::path key_file_;
};

// A server on 127.0.0.1 and a port of the system's choosing (bound when
// made), serving from `start` until it is destroyed.
class TestServer {
 public:
  // HTTPS with the given certificates.
  explicit TestServer(const TestCertificates& certificates);
  // Plain HTTP.
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string host() const;
  // "https://127.0.0.1:PORT" (or http://).
  std::string origin() const;

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Routes are added before `start`.
  void get(const std::string& pattern, Handler handler);
  void start();

 private:
  std::unique_ptr<httplib::Server> server_;
  bool secure_ = false;
  std::uint16_t port_ = 0;
  struct Runner;
  std::unique_ptr<Runner> runner_;
};

// A newer build of the updater's test executable, as an update service
// offers it: the executable's bytes with its version slot rewritten from
// 0.8.0 to `version` (0.9.0 unless told), and their signature under `key`.
// Nothing when the executable has no version slot of 0.8.0.
struct NewerTestBuild {
  std::string bytes;
  std::string signature;
};
std::optional<NewerTestBuild> newer_test_build(const std::filesystem::path& executable,
                                               const TestSigningKey& key, std::string_view version = "0.9.0");

// The text as a JSON string literal, for the manifests the tests write.
std::string json_text(std::string_view text);

}  // namespace quendrel::testing
