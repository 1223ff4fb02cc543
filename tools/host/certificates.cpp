/*
 * Keeps a small certificate authority and a server certificate signed by it as PEM files in one
 * folder. The authority is loaded, or created when neither of its files exists, and its key then
 * decides whether the stored server certificate can stay. If not, a new key and certificate are
 * issued and written through the same helpers that serve the authority. OpenSSL objects are held
 * by owning pointers, and failures travel up as error results.
 */
#include "host/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/files.h"

namespace vm::host {
namespace fs = std::filesystem;
namespace {

// Turns an OpenSSL free function into a stateless deleter, so the owning pointers stay as small as
// raw ones. The call operator is a template because each free function takes its own object type.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
struct FileCloser {
  void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// In seconds, the unit X509_gmtime_adj expects for its offsets.
constexpr long kDay = 24L * 60 * 60;
constexpr long kCaLifetime = 3650 * kDay;
// Clients refuse server certificates that live longer than about 13 months.
constexpr long kServerLifetime = 397 * kDay;

// Takes the oldest entry off the calling thread's OpenSSL error queue, so each call uses up one
// entry. Call it right after the failure it should describe.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<KeyPtr> newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return failf("failed to generate a key: {}", opensslError());
  return key;
}

// The context names both certificates because values such as "hash" and "keyid:always" are
// computed from them. `cert` must therefore already hold its public key, and `issuer` its subject
// key identifier, before extensions that depend on those are added.
Result<> addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  // X509_add_ext stores a copy, at the end because of the -1, so the local extension is still
  // freed here.
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1)
    return failf("failed to add certificate extension {}: {}", value, opensslError());
  return {};
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks an extension that
// a client must reject if it does not understand it.
struct Extension {
  int nid;
  const char* value;
};

// A certificate for `subjectName` holding `subjectKey`, signed by `issuerKey`; `issuer` is null
// for a self-signed one.
Result<CertPtr> issueCertificate(const char* subjectName, EVP_PKEY* subjectKey, X509* issuer,
                                 EVP_PKEY* issuerKey, long lifetime,
                                 std::initializer_list<Extension> extensions) {
  CertPtr cert(X509_new());
  if (!cert) return failf("failed to create a certificate: {}", opensslError());
  X509_set_version(cert.get(), X509_VERSION_3);

  // A random serial tells apart certificates issued by the same CA over time; clients may refuse
  // two different ones that share issuer and serial. 127 bits keep it positive and within 16
  // bytes, under the 20 that X.509 allows.
  std::unique_ptr<BIGNUM, Deleter<BN_free>> serial(BN_new());
  BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));

  // A little in the past, so a clock slightly behind the host's does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
  // Counted from now, not from the start date above, so a server certificate spans 397 + 1 = 398
  // days in total.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime);
  // Must be set before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), subjectKey);

  // Points into the certificate, so the entries are added in place and the name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Vaelmoor"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subjectName), -1, -1, 0);
  // Without an issuer the certificate is its own signer, so its subject name has to be complete
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  for (const Extension& extension : extensions) {
    if (auto added = addExtension(cert.get(), signer, extension.nid, extension.value); !added)
      return std::unexpected(added.error());
  }
  // Comes last, because the signature covers every field set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0)
    return failf("failed to sign certificate: {}", opensslError());
  return cert;
}

// Writes under a temporary name and renames, so a half-written file never replaces a good one.
template <class WritePem>
Result<> writePem(const fs::path& path, mode_t mode, WritePem write) {
  // The PEM text is built in memory first, so an encoding failure touches no file. `bytes` points
  // into this BIO, which has to outlive the call that writes the file.
  const std::unique_ptr<BIO, Deleter<BIO_free>> pem(BIO_new(BIO_s_mem()));
  if (!pem || write(pem.get()) != 1) return failf("failed to write {}", path.string());
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &bytes);
  const fs::path partial = path.string() + ".partial";
  if (auto written = replaceWholeFile(path, std::string_view(bytes, static_cast<std::size_t>(size)),
                                      FileMode::exactly(mode), partial);
      !written) {
    return wrapf(written.error(), "failed to write {}", path.string());
  }
  return {};
}

// No cipher is passed, so the key is stored unencrypted and the file mode is what keeps other
// users from reading it.
Result<> writeKey(const fs::path& path, EVP_PKEY* key) {
  return writePem(path, 0600, [key](BIO* pem) {
    return PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

Result<> writeCertificate(const fs::path& path, X509* cert) {
  return writePem(path, 0644, [cert](BIO* pem) { return PEM_write_bio_X509(pem, cert); });
}

Result<KeyPtr> readKey(const fs::path& path) {
  FilePtr file(std::fopen(path.c_str(), "r"));
  if (!file) return std::unexpected(systemError("open", path.string(), errno));
  KeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) return failf("failed to read key {}: {}", path.string(), opensslError());
  return key;
}

Result<CertPtr> readCertificate(const fs::path& path) {
  FilePtr file(std::fopen(path.c_str(), "r"));
  if (!file) return std::unexpected(systemError("open", path.string(), errno));
  CertPtr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (!cert) return failf("failed to read certificate {}: {}", path.string(), opensslError());
  return cert;
}

struct Authority {
  CertPtr cert;
  KeyPtr key;
};

// One existing file is enough to take the loading path, where a missing or unreadable partner is
// an error. A new CA is made only when both are absent, so one that clients already trust is not
// replaced behind their back.
Result<Authority> loadOrCreateAuthority(const fs::path& certPath, const fs::path& keyPath) {
  if (fs::exists(certPath) || fs::exists(keyPath)) {
    auto cert = readCertificate(certPath);
    if (!cert) return std::unexpected(cert.error());
    auto key = readKey(keyPath);
    if (!key) return std::unexpected(key.error());
    // Guards against files from two different CAs: certificates signed with such a key would not
    // verify against the ca.pem that clients trust.
    if (X509_check_private_key(cert->get(), key->get()) != 1)
      return failf("{} does not belong to {}", keyPath.string(), certPath.string());
    return Authority{std::move(*cert), std::move(*key)};
  }
  auto key = newKey();
  if (!key) return std::unexpected(key.error());
  // Passing no issuer and the CA's own key as signing key makes it self-signed. "pathlen:0" lets
  // it sign server certificates but no further CAs.
  auto cert = issueCertificate("Vaelmoor Local Development CA", key->get(), nullptr, key->get(),
                               kCaLifetime,
                               {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
  if (!cert) return std::unexpected(cert.error());
  if (auto written = writeKey(keyPath, key->get()); !written)
    return std::unexpected(written.error());
  if (auto written = writeCertificate(certPath, cert->get()); !written)
    return std::unexpected(written.error());
  return Authority{std::move(*cert), std::move(*key)};
}

// A server certificate is kept while both files are there, it has not expired and the CA in
// the folder signed it.
bool isUsableServerCertificate(const CertificateFiles& files, EVP_PKEY* caKey) {
  // Read errors are not passed on: they only make the answer false, and `ensureCertificates` then
  // issues a new pair.
  auto cert = readCertificate(files.serverCertificate);
  auto key = readKey(files.serverKey);
  if (!cert || !key) return false;
  // X509_cmp_current_time returns 0 when it cannot read the date, which counts as expired here.
  // X509_verify checks the signature alone, so the end date needs its own test.
  return X509_check_private_key(cert->get(), key->get()) == 1 &&
         X509_cmp_current_time(X509_get0_notAfter(cert->get())) > 0 &&
         X509_verify(cert->get(), caKey) == 1;
}

}  // namespace

Result<CertificateFiles> ensureCertificates(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(systemError("mkdir", folder.string(), ec.value()));
  const CertificateFiles files{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};

  auto authority = loadOrCreateAuthority(files.caCertificate, folder / "ca-key.pem");
  if (!authority) return std::unexpected(authority.error());
  if (isUsableServerCertificate(files, authority->key.get())) return files;

  auto key = newKey();
  if (!key) return std::unexpected(key.error());
  // Clients compare the address they connect to with the subject alternative names, so these must
  // list each name and address the host is reached by; the common name is only a label.
  auto cert = issueCertificate("127.0.0.1", key->get(), authority->cert.get(), authority->key.get(),
                               kServerLifetime,
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return std::unexpected(cert.error());
  // If the certificate cannot be written after this, the old one no longer matches the new key,
  // and the next run detects that and issues both again.
  if (auto written = writeKey(files.serverKey, key->get()); !written)
    return std::unexpected(written.error());
  if (auto written = writeCertificate(files.serverCertificate, cert->get()); !written)
    return std::unexpected(written.error());
  return files;
}

}  // namespace vm::host
