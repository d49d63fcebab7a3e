#include "watchdog/release_key.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace kelto::watchdog {
namespace {

TEST(ReleaseKey, BuiltInKeyIs32Bytes) { EXPECT_EQ(releasePublicKey().size(), 32u); }

TEST(ReleaseKeyDeathTest, MalformedKeyStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(mustDecodeReleaseKey("UEs3W2Iioc0q*7zU"), ::testing::ExitedWithCode(1),
              "watchdog: embedded release public key is not base64: illegal base64 data at input byte 12");
  EXPECT_EXIT(mustDecodeReleaseKey(base::base64Encode(std::string(31, 'k'))), ::testing::ExitedWithCode(1),
              "watchdog: embedded release public key is 31 bytes, want 32");
  EXPECT_EXIT(mustDecodeReleaseKey(""), ::testing::ExitedWithCode(1),
              "watchdog: embedded release public key is 0 bytes, want 32");
}

}  // namespace
}  // namespace kelto::watchdog
