#pragma once

#include <filesystem>

#include "base/error.h"

namespace vm::host {

struct CertificateFiles {
  std::filesystem::path caCertificate;      // ca.pem: what a client (or the system store) trusts
  std::filesystem::path serverCertificate;  // server.pem
  std::filesystem::path serverKey;          // server-key.pem
};

// Makes sure `folder` holds a local certificate authority (ca.pem, ca-key.pem) and a server
// certificate it signed for 127.0.0.1, ::1 and localhost (server.pem, server-key.pem). What
// exists is kept, so a CA once added to a trust store stays valid; what is missing is created,
// and a server certificate that has expired is issued anew. Keys are written with mode 0600.
Result<CertificateFiles> ensureCertificates(const std::filesystem::path& folder);

}  // namespace vm::host
