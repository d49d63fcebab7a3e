// The gateway's half of the challenge: checks an agent's auth_response against the nonce it was
// sent, the gateway's CA and the certificate the agent presented in TLS.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "devgw/agent_connection.h"

namespace kelto::devgw {

// code is what the agent is told in auth_error: "bad_response", "bad_certificate" or "bad_signature";
// why is for the gateway's log.
struct AuthRefusal {
  std::string code;
  std::string why;
};

// Accepts a response whose cert chains to ca for client use, is the certificate tlsPeer that the TLS
// handshake verified, has an RSA key, and whose sig (standard base64) is an RSASSA-PKCS1-v1_5
// SHA-256 signature over the nonce's characters.
std::expected<AgentIdentity, AuthRefusal> checkAuthResponse(std::string_view response, std::string_view nonce,
                                                            X509* tlsPeer, X509* ca);

}  // namespace kelto::devgw
