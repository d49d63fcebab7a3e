#include "base/json.h"

#include <gtest/gtest.h>

namespace kelto::base {
namespace {

TEST(Json, OutputKeepsOrderAndRepairsUtf8) {
  Json j;
  j["type"] = "job_output";
  j["jobId"] = "j1";
  putIfNotEmpty(j, "error", "");
  j["data"] = std::string("ok\xff");
  EXPECT_EQ(dumpJson(j), "{\"type\":\"job_output\",\"jobId\":\"j1\",\"data\":\"ok\xEF\xBF\xBD\"}");
}

struct Record {
  std::string name = "unset";
  std::uint16_t cols = 0;
  std::int64_t seq = 0;
  bool flag = false;
  std::string raw;
};

std::optional<Error> bind(std::string_view text, Record& r, bool caseInsensitive = false) {
  auto obj = parseJsonObject(text);
  if (!obj) return obj.error();
  JsonBinder b(*obj, caseInsensitive);
  b.text("name", r.name).integer("cols", r.cols).integer("seq", r.seq).boolean("flag", r.flag).raw("raw", r.raw);
  return b.error();
}

TEST(Json, BindingChecksTypesAndRanges) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"name":"a","cols":65535,"seq":-9,"flag":true,"other":[1]})", true},
      {R"({"name":null})", true},
      {R"({"cols":65536})", false},
      {R"({"cols":-1})", false},
      {R"({"cols":1.5})", false},
      {R"({"cols":"80"})", false},
      {R"({"name":5})", false},
      {R"({"flag":"true"})", false},
      {R"({"seq":18446744073709551615})", false},
      {R"([1,2])", false},
      {R"({"name":)", false},
  };
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(!bind(c.text, r).has_value(), c.ok) << c.text;
  }
  Record r;
  ASSERT_FALSE(bind(R"({"name":null,"raw":{"urls":["stun:x"]}})", r));
  EXPECT_EQ(r.name, "unset") << "null leaves the field as it was";
  EXPECT_EQ(r.raw, R"({"urls":["stun:x"]})");
}

TEST(Json, CaseInsensitiveKeysOnlyWhenAsked) {
  Record exact, loose;
  ASSERT_FALSE(bind(R"({"NAME":"x"})", exact));
  ASSERT_FALSE(bind(R"({"NAME":"x"})", loose, true));
  EXPECT_EQ(exact.name, "unset");
  EXPECT_EQ(loose.name, "x");
}

}  // namespace
}  // namespace kelto::base
