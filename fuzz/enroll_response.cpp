// The enrollment service's answer body. enroll() takes it only over HTTP, so this target drives the
// parse and field binding that enroll() applies to the body, for both a 200 and a refusal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "check.h"

using kelto::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = kelto::base::Json::parse(body, nullptr, false);
  if (!answer.is_object()) return 0;

  std::string certificate, ca, deviceId, code;
  kelto::base::JsonBinder binder(answer);
  binder.text("certificate", certificate).text("ca", ca).text("device_id", deviceId);
  kelto::base::JsonBinder(answer).text("error", code);
  for (const std::string* s : {&certificate, &ca, &deviceId, &code}) {
    check(kelto::base::isValidUtf8(*s), "a bound text is valid UTF-8");
  }
  if (!binder.ok()) check(!binder.error()->message().empty(), "a binding error says what went wrong");
  return 0;
}
