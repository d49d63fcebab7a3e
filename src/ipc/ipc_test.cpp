#include <string>

#include <gtest/gtest.h>

#include "ipc/message.h"

namespace kelto::ipc {
namespace {

TEST(Message, EncodedLines) {
  EXPECT_EQ(encodeLine(Message{kCommit}), "{\"type\":\"commit\"}\n");
  EXPECT_EQ(encodeLine(Message{kCommit}).size(), 18u);
  EXPECT_EQ(encodeLine(Message{kStageUpdate, "1.3.0", "https://h/a", "ab12", ""}),
            "{\"type\":\"stage-update\",\"version\":\"1.3.0\",\"url\":\"https://h/a\",\"sha256\":\"ab12\"}\n");
}

TEST(Message, DecodedLines) {
  struct Case {
    std::string line;
    std::string type;  // empty: an error is expected
    std::string error;
  } cases[] = {
      {"{\"type\":\"commit\"}\n", "commit", ""},
      {"{\"type\":\"commit\"}\r\n", "commit", ""},
      {"{\"type\":\"commit\"}", "commit", ""},
      {"{\"type\":\"commit\",\"extra\":[1]}\n", "commit", ""},
      {"{}\n", "", "ipc: message missing type"},
      {"not json\n", "", "ipc: decode: invalid JSON"},
      {"{\"type\":5}\n", "", "ipc: decode: json: field type is not a string"},
  };
  for (const auto& c : cases) {
    auto m = decodeLine(c.line);
    if (c.type.empty()) {
      ASSERT_FALSE(m) << c.line;
      EXPECT_EQ(m.error().message(), c.error);
    } else {
      ASSERT_TRUE(m) << c.line << m.error().message();
      EXPECT_EQ(m->type, c.type);
    }
  }
}

}  // namespace
}  // namespace kelto::ipc
