// TLS client settings for the gateway session, built from the agent's identity on every attempt.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"

namespace kelto::transport {

// The TLS 1.3 suites the session offers: the usual three, AES-128-GCM first. With AES instructions it
// costs about two thirds of AES-256-GCM per byte, and file transfers spend much of their time in the
// cipher.
inline constexpr const char* kTls13CipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

struct TlsSettings {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string serverName;  // the gateway URL's host, checked against its certificate
};

// The client certificate chain and its key (which must match the first certificate), TLS 1.2 or
// newer, the gateway's chain and name always verified; caPem, when not empty, replaces the system's
// roots entirely. Errors: "load client keypair: ...", "gateway CA PEM is not a valid certificate".
base::Result<TlsSettings> buildTLS(const std::string& certPem, const std::string& keyPem, const std::string& caPem,
                                   const std::string& serverName);

// Applies the per-connection parts (server name indication and the name check) to one TLS stream.
base::Result<void> prepareConnection(const TlsSettings& settings, SSL* ssl);

}  // namespace kelto::transport
