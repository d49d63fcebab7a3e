#include "base/quote.h"

#include <cstdint>
#include <cstdio>

namespace kelto::base {
namespace {

// Decodes one rune at text[i]; returns its length, or 0 for an invalid byte.
size_t decodeRune(std::string_view text, size_t i, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  size_t len;
  char32_t r;
  char32_t min;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  switch (r) {
    case 0xAD: case 0x061C: case 0x180E: case 0x200B: case 0x200C: case 0x200D: case 0x200E:
    case 0x200F: case 0x2028: case 0x2029: case 0x2060: case 0xFEFF: case 0xFFFE: case 0xFFFF:
      return false;
    default:
      break;
  }
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2066 && r <= 0x2069) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t len = decodeRune(text, i, &r);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(r)) {
          out.append(text.substr(i, len));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t len = decodeRune(text, i, &r);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string durationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  // Fraction printed without trailing zeros, e.g. fraction(1500, 3) == "1.5".
  auto fraction = [](std::uint64_t v, int digits) {
    std::string whole = std::to_string(v);
    if (static_cast<int>(whole.size()) <= digits) whole = std::string(digits + 1 - whole.size(), '0') + whole;
    std::string intPart = whole.substr(0, whole.size() - digits);
    std::string frac = whole.substr(whole.size() - digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? intPart : intPart + "." + frac;
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t secondsNs = u % 60'000'000'000ULL;
    std::uint64_t minutes = u / 60'000'000'000ULL;
    out = fraction(secondsNs, 9) + "s";
    if (minutes > 0) {
      std::uint64_t hours = minutes / 60;
      out = std::to_string(minutes % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace kelto::base
