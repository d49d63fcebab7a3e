#include "fs/runner.h"

#include <gtest/gtest.h>

#include "fs/runner_test_support.h"

namespace kelto::fs {
namespace {

using namespace test;

TEST(ModeText, LettersInTheirOrder) {
  struct Case {
    std::uint32_t mode;
    const char* text;
  };
  const Case cases[] = {
      {0, "----------"},
      {0644, "-rw-r--r--"},
      {kModeDir | 0755, "drwxr-xr-x"},
      {kModeDir | kModeSticky | 0777, "dtrwxrwxrwx"},
      {kModeDevice | kModeCharDevice | 0666, "Dcrw-rw-rw-"},
      {kModeIrregular | 0400, "?r--------"},
      {0xfff80000u | 0777, "dalTLDpSugct?rwxrwxrwx"},
  };
  for (const auto& c : cases) EXPECT_EQ(modeText(c.mode), c.text) << std::oct << c.mode;
}

TEST(Read, DeliversNumberedChunks) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {0, {}},
      {65536, {65536}},
      {200000, {65536, 65536, 65536, 3392}},
  };
  Runner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = dir / ("f" + std::to_string(c.size));
    const std::string content = pattern(c.size);
    writeText(path, content);
    Chunks got;
    EXPECT_EQ(errText(runner.read("op", path, got.sink())), "");
    EXPECT_EQ(got.sizes, c.sizes);
    std::vector<std::int64_t> seqs;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) seqs.push_back(static_cast<std::int64_t>(i));
    EXPECT_EQ(got.seqs, seqs);
    EXPECT_TRUE(got.bytes == content);
  }
}

TEST(Read, CancelStopsBeforeTheNextChunk) {
  TempDir dir;
  writeText(dir / "big", pattern(200000));
  Runner runner;

  Chunks got;
  auto cancelAtOne = [&](std::int64_t seq) -> std::optional<base::Error> {
    if (seq == 1) runner.cancel("dl");
    return std::nullopt;
  };
  EXPECT_EQ(errText(runner.read("dl", dir / "big", got.sink(cancelAtOne))), "cancelled");
  EXPECT_EQ(got.seqs, (std::vector<std::int64_t>{0, 1}));

  // A cancel aimed at another identifier, or arriving after the read, touches nothing.
  Chunks other;
  auto cancelOthers = [&](std::int64_t) -> std::optional<base::Error> {
    runner.cancel("someone-else");
    return std::nullopt;
  };
  EXPECT_EQ(errText(runner.read("dl", dir / "big", other.sink(cancelOthers))), "");
  EXPECT_EQ(other.seqs.size(), 4u);
  runner.cancel("dl");
  Chunks again;
  EXPECT_EQ(errText(runner.read("dl", dir / "big", again.sink())), "");
  EXPECT_EQ(again.seqs.size(), 4u);
}

TEST(Write, SessionWritesChunksInOrder) {
  TempDir dir;
  const std::string path = dir / "upload.bin";
  writeText(path, "old content that must go");
  Runner runner;

  ASSERT_EQ(errText(runner.openWrite("up", path)), "");
  EXPECT_EQ(stdfs::file_size(fromUtf8(path)), 0u);
  const std::string parts[] = {"abc", std::string("\0\xff\n", 3), pattern(70000)};
  for (const auto& part : parts) EXPECT_EQ(errText(runner.writeChunk("up", part)), "");
  EXPECT_EQ(errText(runner.closeWrite("up")), "");
  EXPECT_TRUE(readText(path) == parts[0] + parts[1] + parts[2]);

  EXPECT_EQ(errText(runner.closeWrite("up")), R"(no write session "up")");
  EXPECT_EQ(errText(runner.writeChunk("up", "late")), R"(no write session "up")");
  EXPECT_TRUE(readText(path) == parts[0] + parts[1] + parts[2]);
}

}  // namespace
}  // namespace kelto::fs
