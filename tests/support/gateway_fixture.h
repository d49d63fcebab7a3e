// The development gateway in a temporary directory, and agent identities issued by its CA.
#pragma once

#include <memory>
#include <string>

#include "devgw/gateway.h"
#include "temp_dir.h"
#include "transport/capabilities.h"

namespace kelto::testing {

struct ClientIdentity {
  std::string certPEM;
  std::string keyPEM;
};

class GatewayFixture {
 public:
  GatewayFixture();
  devgw::Gateway& gateway() { return *gateway_; }
  const TempDir& dir() const { return dir_; }

  // A certificate from the gateway's CA for a fresh RSA key (or an elliptic-curve one).
  ClientIdentity issueIdentity(const std::string& commonName, bool ellipticCurve = false);
  // Session settings that reach this gateway with identity.
  transport::Config sessionConfig(const ClientIdentity& identity);

 private:
  TempDir dir_;
  std::unique_ptr<devgw::Gateway> gateway_;
};

}  // namespace kelto::testing
