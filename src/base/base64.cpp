#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kelto::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

Unexpected illegal(size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

void base64EncodeTo(std::string_view bytes, std::string& out) {
  size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (i < n) {
    std::uint32_t v = in[i] << 16;
    if (i + 1 < n) v |= in[i + 1] << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  base64EncodeTo(bytes, out);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;      // sextets in acc
  int padding = 0;   // '=' seen
  size_t lastQuad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (padding > 0) {
      if (c != '=' || have + padding >= 4) return illegal(i);
      ++padding;
      continue;
    }
    if (c == '=') {
      if (have < 2) return illegal(i);
      padding = 1;
      lastQuad = i;
      continue;
    }
    std::int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (padding > 0) {
    if (have + padding != 4) return illegal(text.size());
    if (have == 2) {
      if (acc & 0xF) return illegal(lastQuad - 1);
      out.push_back(static_cast<char>(acc >> 4));
    } else {
      if (acc & 0x3) return illegal(lastQuad - 1);
      out.push_back(static_cast<char>(acc >> 10));
      out.push_back(static_cast<char>(acc >> 2));
    }
  } else if (have != 0) {
    return illegal(text.size());
  }
  return out;
}

}  // namespace kelto::base
