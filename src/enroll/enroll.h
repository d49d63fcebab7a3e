// The device's key, its certificate request and the one-time enrollment with the gateway.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace kelto::enroll {

struct Identity {
  std::string keyPEM;  // "RSA PRIVATE KEY", PKCS #1
  std::string csrPEM;  // "CERTIFICATE REQUEST"
};

// The enrollment request body; serialised with the keys in this order.
struct Request {
  std::string token;
  std::string csr;
  std::string hostname;
  std::string os;
  std::string arch;
};

// The answer to a successful enrollment.
struct Result {
  std::string certificate;
  std::string ca;
  std::string deviceId;
};

// The service answered with a status other than 200; found with base::as<ServerError>().
struct ServerError {
  long status = 0;
  std::string code;
};

// A 2048-bit RSA key and a SHA-256 request whose subject holds only the host name as common name
// (no subject at all when the host name is empty).
base::Result<Identity> generateKeyAndCSR(const std::string& hostname);

// POSTs the request to baseURL + "/agent/enroll" (the base is taken as text, a trailing slash
// included). A status other than 200 fails with "enroll rejected: <status> <code>".
base::Result<Result> enroll(const base::ContextPtr& ctx, const http::Client& client, const std::string& baseURL,
                            const Request& request);

// What enroll() makes of the service's answer: the Result of a 200, otherwise the rejection above;
// "decode response: ..." for a 200 whose body is not the expected object.
base::Result<Result> decodeResponse(long status, std::string_view body);

// The names this build reports for itself: "linux", "amd64".
const char* osName();
const char* archName();

}  // namespace kelto::enroll
