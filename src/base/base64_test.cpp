#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace kelto::base {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) {
    auto decoded = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<char>(0xF0 + i));
  }
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
}

// Six bits at a time, the slow obvious way, to check the table and vector paths against.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string referenceEncode(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = 0;
    size_t n = std::min<size_t>(3, bytes.size() - i);
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[v >> (18 - 6 * k) & 63] : '=');
  }
  return out;
}

std::string randomBytes(size_t n, std::mt19937& rng) {
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

TEST(Base64, BulkPathsMatchTheDefinition) {
  std::mt19937 rng(7);
  for (size_t n : {0, 1, 2, 3, 23, 24, 31, 32, 33, 47, 48, 56, 95, 96, 97, 200, 301, 65536}) {
    std::string bytes = randomBytes(n, rng);
    std::string text = base64Encode(bytes);
    ASSERT_EQ(text, referenceEncode(bytes)) << n << " bytes";
    auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, bytes) << n << " bytes";
  }
}

TEST(Base64, EveryByteIsJudgedAlikeAnywhereInALongText) {
  // A text long enough for the bulk paths, with one character replaced by each byte value in turn:
  // alphabet characters decode, line breaks are skipped, anything else is reported where it stands.
  std::mt19937 rng(11);
  const std::string bytes = randomBytes(75, rng);  // 100 characters: three blocks and a tail
  const std::string text = base64Encode(bytes);
  for (size_t at : {0, 5, 31, 32, 40, 63, 64, 70, 95, 97}) {
    for (int b = 0; b < 256; ++b) {
      char c = static_cast<char>(b);
      if (c == '=') continue;
      std::string changed = text;
      changed[at] = c;
      auto decoded = base64Decode(changed);
      if (kAlphabet.find(c) != std::string_view::npos) {
        ASSERT_TRUE(decoded) << "byte " << b << " at " << at;
        // The replaced sextet alters exactly the bits it covers.
        std::string again = text;
        again[at] = c;
        EXPECT_EQ(referenceEncode(*decoded), again) << "byte " << b << " at " << at;
      } else if (c == '\r' || c == '\n') {
        EXPECT_FALSE(decoded) << "a line break in place of a character leaves the text a character short";
      } else {
        ASSERT_FALSE(decoded) << "byte " << b << " at " << at;
        EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(at));
      }
    }
  }
}

TEST(Base64, RejectsMalformedInputWithItsPosition) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"aGVsbG8", "illegal base64 data at input byte 7"},     // padding missing
      {"aGV*bG8=", "illegal base64 data at input byte 3"},    // outside the alphabet
      {"aGVsbG8=aGVs", "illegal base64 data at input byte 8"},  // data after padding
      {"a===", "illegal base64 data at input byte 1"},
      {"aGVsbG9=", "illegal base64 data at input byte 6"},    // non-zero trailing bits
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
  EXPECT_EQ(*base64Decode("aGVs\r\nbG8="), "hello");
}

}  // namespace
}  // namespace kelto::base
