#include "devgw/router.h"

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "devgw/openssl_util.h"

namespace kelto::devgw {

using base::Json;
using base::str;

namespace {

struct EnrollBody {
  std::string token;
  std::string csr;
  std::string hostname;
  std::string os;
  std::string arch;
};

std::optional<EnrollBody> parseEnrollBody(const std::string& text) {
  auto object = base::parseJsonObject(text);
  if (!object) return std::nullopt;
  EnrollBody body;
  base::JsonBinder binder(*object);
  binder.text("token", body.token).text("csr", body.csr).text("hostname", body.hostname).text("os", body.os)
      .text("arch", body.arch);
  if (!binder.ok() || body.csr.empty()) return std::nullopt;
  return body;
}

// A random version-4 UUID in its usual 8-4-4-4-12 form.
base::Result<std::string> newDeviceId() {
  auto hex = randomHex(16);
  if (!hex) return hex;
  std::string& h = *hex;
  h[12] = '4';
  int variant = h[16] <= '9' ? h[16] - '0' : h[16] - 'a' + 10;
  h[16] = "89ab"[variant & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

HttpAnswer refuse(const std::string& peer, int status, const char* code) {
  base::log::print(str("devgw: enroll refused (", code, ") from ", peer, ": ", status));
  return errorAnswer(status, code);
}

HttpAnswer internalError(const std::string& peer, const base::Error& err) {
  base::log::print(str("devgw: enroll failed (", err.message(), ") from ", peer, ": 500"));
  return errorAnswer(500, "internal_error");
}

HttpAnswer enroll(const HttpRequestRecord& request, const std::string& peer, const CertAuthority& ca,
                  TokenStore& tokens, DeviceRegistry& devices) {
  auto body = parseEnrollBody(request.body);
  if (!body) return refuse(peer, 400, "bad_request");
  // The request is checked before the token is spent, so a client that sends a broken request can
  // retry with the same token.
  auto csr = CertAuthority::parseCsr(body->csr);
  if (!csr) return refuse(peer, 400, "invalid_csr");
  auto accepted = tokens.consume(body->token);
  if (!accepted) return internalError(peer, accepted.error());
  if (!*accepted) return refuse(peer, 403, "invalid_token");

  auto cert = ca.issueClientCert(*csr);
  if (!cert) return internalError(peer, cert.error());
  auto deviceId = newDeviceId();
  if (!deviceId) return internalError(peer, deviceId.error());
  // A device that cannot be recorded still enrolls: only the viewer's list of agents lacks its id.
  if (auto recorded = devices.record(*cert, *deviceId, body->hostname); !recorded) {
    base::log::print("devgw: " + recorded.error().message());
  }

  Json answer;
  answer["certificate"] = *cert;
  answer["ca"] = ca.caPem();
  answer["device_id"] = *deviceId;
  base::log::print(str("devgw: enroll host ", base::quote(body->hostname), " (", body->os, "/", body->arch,
                       ") as device ", *deviceId, " from ", peer, ": 200"));
  return HttpAnswer{200, "application/json", base::dumpJson(answer)};
}

}  // namespace

HttpAnswer errorAnswer(int status, const char* code) {
  Json body;
  body["error"] = code;
  return HttpAnswer{status, "application/json", base::dumpJson(body)};
}

HttpAnswer routeRequest(const HttpRequestRecord& request, const std::string& peer, const CertAuthority& ca,
                        TokenStore& tokens, DeviceRegistry& devices) {
  if (request.target != kEnrollPath) {
    base::log::print(str("devgw: ", base::quote(request.method), " ", base::quote(request.target), " from ",
                         peer, ": 404"));
    return errorAnswer(404, "not_found");
  }
  if (request.method != "POST") {
    base::log::print(str("devgw: enroll with method ", base::quote(request.method), " from ", peer, ": 405"));
    return errorAnswer(405, "method_not_allowed");
  }
  return enroll(request, peer, ca, tokens, devices);
}

}  // namespace kelto::devgw
