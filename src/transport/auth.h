// The challenge half of the gateway's authentication: the agent signs the gateway's nonce with the
// private key of its client certificate.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"

namespace kelto::transport {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The RSA key of the first PEM block (its label is not checked): PKCS #1 first, then PKCS #8.
// Errors: "no PEM block in client key", "parse client key: ...", "client key is not RSA".
base::Result<PrivateKey> parsePrivateKey(std::string_view pem);

// RSASSA-PKCS1-v1_5 with SHA-256 over the nonce's bytes as they are, in standard base64.
// Error: "sign challenge: ...".
base::Result<std::string> signChallenge(EVP_PKEY* key, std::string_view nonce);

}  // namespace kelto::transport
