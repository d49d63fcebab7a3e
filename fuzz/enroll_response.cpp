// The enrollment service's answer body, as enroll() decodes it, for a 200 and for a refusal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "enroll/enroll.h"

using kelto::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto ok = kelto::enroll::decodeResponse(200, body)) {
    for (const std::string* s : {&ok->certificate, &ok->ca, &ok->deviceId}) {
      check(kelto::base::isValidUtf8(*s), "a bound text is valid UTF-8");
    }
  } else {
    check(ok.error().message().rfind("decode response: ", 0) == 0, "a bad answer says it could not be decoded");
  }
  auto refused = kelto::enroll::decodeResponse(403, body);
  check(!refused, "a refusal is never a success");
  check(refused.error().message().rfind("enroll rejected: 403 ", 0) == 0, "a refusal names its status");
  check(kelto::base::isValidUtf8(refused.error().message()), "the refusal's text is valid UTF-8");
  return 0;
}
