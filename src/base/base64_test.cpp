#include "base/base64.h"

#include <gtest/gtest.h>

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
