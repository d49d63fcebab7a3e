// The development gateway's certificate authority: a persisted CA key pair that issues the TLS
// listener's certificate and the agents' client certificates from their certificate requests.
//
// THREAD-SAFETY: after load() every member is const and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "devgw/openssl_util.h"

namespace kelto::devgw {

// Wrapped by every error of CertAuthority::parseCsr (the request is unusable, not the CA).
extern const base::Error ErrInvalidCsr;

// A certificate request whose self-signature has been checked.
class CertRequest {
 public:
  explicit CertRequest(X509ReqPtr req) : req_(std::move(req)) {}
  X509_REQ* get() const { return req_.get(); }

 private:
  X509ReqPtr req_;
};

struct ServerIdentity {
  std::string certPem;
  std::string keyPem;
};

class CertAuthority {
 public:
  // Loads <dataDir>/ca.key and ca.crt, creating what is missing (the directory 0700, the key 0600).
  // A certificate without its key is an error: that CA cannot be recreated.
  static base::Result<CertAuthority> load(const std::string& dataDir);

  const std::string& caPem() const { return caPem_; }

  // A fresh key and a certificate for 127.0.0.1, ::1 and localhost.
  base::Result<ServerIdentity> issueServerCert() const;

  // Parses one PEM "CERTIFICATE REQUEST" and verifies its signature with its own public key.
  static base::Result<CertRequest> parseCsr(std::string_view pem);

  // A client certificate (PEM) for the request's key and subject, valid for one year.
  base::Result<std::string> issueClientCert(const CertRequest& csr) const;

 private:
  CertAuthority(PkeyPtr key, X509Ptr cert, std::string pem)
      : key_(std::move(key)), cert_(std::move(cert)), caPem_(std::move(pem)) {}

  PkeyPtr key_;
  X509Ptr cert_;
  std::string caPem_;
};

}  // namespace kelto::devgw
