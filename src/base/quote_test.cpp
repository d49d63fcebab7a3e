#include "base/quote.h"

#include <gtest/gtest.h>

namespace kelto::base {
namespace {

TEST(Quote, EscapesControlsAndInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"op-1", R"("op-1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff" "ok\xc3", R"("\xffok\xc3")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85\xc2\xad", R"("\u0085\u00ad")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a UTF-16 surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Quote, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(toValidUtf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(toValidUtf8("\xe2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(toValidUtf8("\xe2\x82\xac"), "\xe2\x82\xac");
}

TEST(Quote, DurationText) {
  using namespace std::chrono_literals;
  EXPECT_EQ(durationText(0s), "0s");
  EXPECT_EQ(durationText(1s), "1s");
  EXPECT_EQ(durationText(60s), "1m0s");
  EXPECT_EQ(durationText(90s), "1m30s");
  EXPECT_EQ(durationText(3723s), "1h2m3s");
  EXPECT_EQ(durationText(1500ms), "1.5s");
  EXPECT_EQ(durationText(250ms), "250ms");
}

}  // namespace
}  // namespace kelto::base
