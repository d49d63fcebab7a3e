// Routing of the gateway's plain HTTP requests: the enrollment service on POST /agent/enroll and
// JSON error answers for everything else (the viewer's page is served before this routing). Stateless; the gateway keeps the request log.
#pragma once

#include <string>

#include "devgw/cert_authority.h"
#include "devgw/device_registry.h"
#include "devgw/gateway.h"
#include "devgw/token_store.h"

namespace kelto::devgw {

inline constexpr const char* kEnrollPath = "/agent/enroll";

// Answers one request and logs one line about it; peer is "address:port" for that line. An enrolled
// device is recorded in devices.
HttpAnswer routeRequest(const HttpRequestRecord& request, const std::string& peer, const CertAuthority& ca,
                        TokenStore& tokens, DeviceRegistry& devices);

HttpAnswer errorAnswer(int status, const char* code);

}  // namespace kelto::devgw
