// The dev Manager's own certificate authority: made on first start in the
// data directory, then reused, so agents keep trusting the same ca.pem.
#pragma once

#include <string>
#include <string_view>

#include "base/certs.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace devmanager {

struct issuedCertificate {
  std::string pem;
  base::Time expiresAt;
};

class devPki {
 public:
  // Loads DATA/ca.pem and DATA/ca-key.pem, or creates them (the key with
  // mode 0600); likewise the server certificate for 127.0.0.1, ::1 and
  // localhost, which is issued again when missing or close to expiry.
  static base::Result<devPki> loadOrCreate(const std::string& dataDir);

  const std::string& caPath() const { return caPath_; }
  const std::string& caPem() const { return ca_.certPem; }
  bool createdCA() const { return createdCA_; }
  const base::certs::KeyAndCert& serverCertificate() const { return server_; }

  // A client certificate for a device's raw Ed25519 public key.
  base::Result<issuedCertificate> issueDeviceCertificate(std::string_view publicKey, const std::string& serverId,
                                                         base::Duration lifetime) const;

 private:
  base::certs::KeyAndCert ca_;
  base::certs::KeyAndCert server_;
  std::string caPath_;
  bool createdCA_ = false;
};

}  // namespace devmanager
