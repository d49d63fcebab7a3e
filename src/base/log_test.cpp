#include "base/log.h"

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"

namespace kelto::base {
namespace {

TEST(Log, WholeTimestampedLinesFromManyThreads) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-log-test-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(log::toFile(tmpl));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) log::print(str("worker ", t, " line ", i, " ", std::string(300, 'x')));
      });
    }
  }
  log::print("trailing newline is not doubled\n");
  log::toStderr();
  std::string text = *readFile(tmpl);
  ::unlink(tmpl.c_str());

  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (worker \d line \d+ x{300}|trailing newline is not doubled))");
  size_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, end - start);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, 801u);
}

}  // namespace
}  // namespace kelto::base
