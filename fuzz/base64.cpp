// Base64 both ways, vector loops included: any bytes encode and decode back, and any text that
// decodes encodes to a text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "check.h"

using kelto::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string encoded = kelto::base::base64Encode(bytes);
  check(encoded.size() == (size + 2) / 3 * 4, "encoding pads to whole quads");
  std::string appended = "x";
  kelto::base::base64EncodeTo(bytes, appended);
  check(appended == "x" + encoded, "encoding into a buffer appends the same text");
  auto decoded = kelto::base::base64Decode(encoded);
  check(decoded.has_value() && *decoded == bytes, "encoded bytes decode back");

  auto fromText = kelto::base::base64Decode(bytes);
  if (!fromText) {
    check(fromText.error().message().starts_with("illegal base64 data at input byte "), "a failure names the byte");
    return 0;
  }
  std::string stripped;
  for (char c : bytes) {
    if (c != '\r' && c != '\n') stripped += c;
  }
  std::string reencoded = kelto::base::base64Encode(*fromText);
  check(reencoded.size() == stripped.size(), "decoded text was whole padded quads");
  auto twice = kelto::base::base64Decode(reencoded);
  check(twice.has_value() && *twice == *fromText, "decoded bytes survive another round");
  return 0;
}
