#include "enroll/enroll.h"

#include "base/json.h"

namespace kelto::enroll {

base::Result<Result> enroll(const base::ContextPtr& ctx, const http::Client& client, const std::string& baseURL,
                            const Request& request) {
  base::Json body;
  body["token"] = request.token;
  body["csr"] = request.csr;
  body["hostname"] = request.hostname;
  body["os"] = request.os;
  body["arch"] = request.arch;

  auto response = client.post(ctx, baseURL + "/agent/enroll", "application/json", base::dumpJson(body));
  if (!response) return base::fail(response.error());

  return decodeResponse(response->status, response->body);
}

base::Result<Result> decodeResponse(long status, std::string_view body) {
  if (status != 200) {
    ServerError detail{status, {}};
    auto answer = base::Json::parse(body, nullptr, false);
    if (answer.is_object()) base::JsonBinder(answer).text("error", detail.code);
    std::string text = "enroll rejected: " + std::to_string(detail.status) + " " + detail.code;
    return base::fail(base::Error::withDetail(std::move(text), std::move(detail)));
  }

  auto answer = base::Json::parse(body, nullptr, false);
  if (answer.is_discarded()) return base::fail("decode response: invalid JSON in the enrollment answer");
  if (!answer.is_object()) return base::fail("decode response: the enrollment answer is not a JSON object");
  Result result;
  base::JsonBinder binder(answer);
  binder.text("certificate", result.certificate).text("ca", result.ca).text("device_id", result.deviceId);
  if (!binder.ok()) return base::fail(base::Error::wrap("decode response: ", *binder.error()));
  return result;
}

const char* osName() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace kelto::enroll
