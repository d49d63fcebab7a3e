#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kelto::base {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, EveryBadByteIsReplacedOnItsOwn) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xE2\x82" "A\xFF", R + R + "A" + R},      // a truncated euro sign is two bad bytes
      {"ok\xE2\x82", "ok" + R + R},                 // cut at the end of a chunk
      {"\x82\xAC tail", R + R + " tail"},           // the rest of it at the start of the next
      {"\xC0\xAF", R + R},                          // overlong '/'
      {"\xE0\x80\xAF", R + R + R},                  // overlong, three bytes
      {"\xED\xA0\x80", R + R + R},                  // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},  // five-byte forms do not exist
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairUtf8(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace kelto::base
