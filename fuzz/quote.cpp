// Texts shown to people: the quoting of any bytes and the repair of invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/utf8.h"
#include "check.h"

using kelto::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string repaired = kelto::base::repairUtf8(text);
  check(kelto::base::isValidUtf8(repaired), "repaired text is valid UTF-8");
  check(kelto::base::isValidUtf8(text) == (repaired == text), "valid text is exactly what repair leaves alone");
  check(kelto::base::isValidUtf8(kelto::base::toValidUtf8(text)), "toValidUtf8 gives valid UTF-8");

  std::string quoted = kelto::base::quote(text);
  check(kelto::base::isValidUtf8(quoted), "quoted text is valid UTF-8");
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quoted text stands in quotes");
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(quoted[i]);
    check(c >= 0x20 && c != 0x7f, "quoted text holds no control byte");
    check(c != '"', "a quote inside quoted text is escaped");
    // The escaped character, whatever it is, is skipped with its backslash.
    if (c == '\\') {
      check(i + 2 < quoted.size(), "a backslash escapes something");
      ++i;
    }
  }
  return 0;
}
