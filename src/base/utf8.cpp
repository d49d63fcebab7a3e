#include "base/utf8.h"

#include <cstdint>

namespace kelto::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of in[0..n), or 0 when its first byte is bad.
size_t sequenceLength(const unsigned char* in, size_t n) {
  const unsigned char lead = in[0];
  if (lead < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte, narrowed for some leads
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n < len || in[1] < lo || in[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (in[k] < 0x80 || in[k] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0, n = text.size(); i < n;) {
    size_t len = sequenceLength(in + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size() + 8);
  size_t good = 0;  // start of the run of well-formed bytes not yet copied
  for (size_t i = 0, n = text.size(); i < n;) {
    size_t len = sequenceLength(in + i, n - i);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(text.substr(good, i - good)).append(kReplacement);
    good = ++i;
  }
  out.append(text.substr(good));
  return out;
}

}  // namespace kelto::base
