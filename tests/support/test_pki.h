#pragma once

// The test certificate authority and the loopback server certificate it signs, generated once
// per process with OpenSSL. Internal to the test web host.

#include <filesystem>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vm::test {

struct TestPki {
  X509* caCert = nullptr;
  EVP_PKEY* caKey = nullptr;
  X509* serverCert = nullptr;  // CN 127.0.0.1, SAN IP:127.0.0.1 and DNS:localhost
  EVP_PKEY* serverKey = nullptr;
  std::filesystem::path caFile;  // caCert as PEM
};

// Generates on first use; throws std::runtime_error when OpenSSL fails.
const TestPki& testPki();

}  // namespace vm::test
