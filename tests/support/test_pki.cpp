/*
 * Builds a self-signed authority and a server certificate signed by it, then writes the
 * authority's certificate to a temporary PEM file. The work happens in the constructor of a static
 * holder, which testPki() creates on its first call and whose destructor removes the directory and
 * frees the keys. The authority has to come first, because the server certificate takes its issuer
 * name, key identifier and signature from it.
 */
#include "support/test_pki.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/paths.h"

namespace vm::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // A null result means that OpenSSL could not parse `value` or lacked something in the context
  // that the value refers to.
  check(ext != nullptr, "certificate extension");
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  // X509_add_ext() stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
              EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert, 2) == 1, "certificate version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
  // Must precede the extensions: "hash" below is computed from this key.
  check(X509_set_pubkey(cert, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vaelmoor test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer and, further down, is signed with its
  // own key.
  X509* signer = issuer != nullptr ? issuer : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer name");
  if (issuer == nullptr) {
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Copies the issuer's subject key identifier and fails if it has none, so the authority needs
    // its "hash" extension.
    addExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because it covers the fields set above; X509_sign() returns the signature's
  // size, hence the test for more than zero.
  check(X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Owns the PEM file's directory for the life of the process.
struct PkiHolder {
  TestPki pki;
  std::filesystem::path dir;

  PkiHolder() {
    pki.caKey = newKey();
    pki.caCert = newCert(pki.caKey, "Vaelmoor test CA", 1, nullptr, nullptr);
    pki.serverKey = newKey();
    pki.serverCert = newCert(pki.serverKey, "127.0.0.1", 2, pki.caCert, pki.caKey);

    auto made = vm::makeTempDir("vaelmoor-test-ca-");
    if (!made) throw std::runtime_error("test PKI: " + made.error().text());
    dir = *made;
    pki.caFile = dir / "test-ca.pem";
    std::FILE* file = std::fopen(pki.caFile.c_str(), "w");
    check(file != nullptr, "opening the CA file");
    const bool written = PEM_write_X509(file, pki.caCert) == 1;
    // Closed before the result is checked, so that a failed write does not leak the stream.
    std::fclose(file);
    check(written, "writing the CA file");
  }

  ~PkiHolder() {
    vm::removeAllQuietly(dir);
    X509_free(pki.serverCert);
    EVP_PKEY_free(pki.serverKey);
    X509_free(pki.caCert);
    EVP_PKEY_free(pki.caKey);
  }
};

}  // namespace

const TestPki& testPki() {
  // A static local is initialised once even when several threads arrive together; if the
  // constructor throws, the next call tries again.
  static PkiHolder holder;
  return holder.pki;
}

}  // namespace vm::test
