#include "wdupdate/stager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "releasesign/releasesign.h"
#include "releasesign/test_key.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kelto::wdupdate {
namespace {

namespace fs = std::filesystem;

class WatchdogStager : public ::testing::Test {
 protected:
  std::string program(const std::string& slot) const { return slotsDir_ + "/" + slot + "/kelto-watchdog"; }
  std::vector<std::string> names(const std::string& slot) const {
    std::vector<std::string> out;
    if (!fs::exists(slotsDir_ + "/" + slot)) return out;
    for (auto& e : fs::directory_iterator(slotsDir_ + "/" + slot)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  Stager stager() const { return Stager(slotsDir_, candidateFetcher(base::Context::background()), key_.publicKey()); }

  const std::string build_ = std::string("\x7f" "ELF\0\0watchdog 2\xff\n", 19) + std::string(100000, 'w');
  releasesign::TestKey key_;
  testing::HttpServer server_{{{"/wd", {200, build_}}, {"/moved", {302, "", "/wd"}}, {"/gone", {404, "no"}}}};
  testing::TempDir dir_;
  std::string slotsDir_ = dir_.path("bin/watchdog");
};

TEST_F(WatchdogStager, PlacesAVerifiedBuildWholeAndExecutable) {
  std::string upper = releasesign::sha256Hex(build_);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The second stage replaces the first build in its slot.
  for (const char* path : {"/wd", "/moved"}) {
    SCOPED_TRACE(path);
    auto r = stager().stage("B", "2.0.0", server_.url(path), upper, key_.signBase64(build_));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*base::readFile(program("B")), build_);
    struct stat st{};
    ASSERT_EQ(::stat(program("B").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(names("B"), std::vector<std::string>{"kelto-watchdog"}) << "no temporary file is left";
  }
  EXPECT_TRUE(names("A").empty());
}

TEST_F(WatchdogStager, RejectedBuildsWriteNothing) {
  releasesign::TestKey stranger;
  const std::string digest = releasesign::sha256Hex(build_);
  const std::string sig = key_.signBase64(build_);
  struct Case {
    const char* name;
    std::string path, sha256, sig, error;
  } cases[] = {
      {"404", "/gone", digest, sig, "download watchdog candidate 2.0.0: download " + server_.url("/gone") + ": status 404"},
      {"wrong digest", "/wd", releasesign::sha256Hex("other"), sig, "watchdog candidate 2.0.0: sha256 mismatch"},
      {"no digest", "/wd", "", sig, "watchdog candidate 2.0.0: sha256 mismatch"},
      // The digest is looked at first, so a build with neither fails on its digest.
      {"wrong digest and signature", "/wd", "00", "!", "watchdog candidate 2.0.0: sha256 mismatch"},
      {"signature of another key", "/wd", digest, stranger.signBase64(build_),
       "watchdog candidate 2.0.0: releasesign: signature does not verify"},
      {"signature over the digest", "/wd", digest, key_.signBase64(digest),
       "watchdog candidate 2.0.0: releasesign: signature does not verify"},
      {"signature not base64", "/wd", digest, "%%%", "watchdog candidate 2.0.0: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = stager().stage("B", "2.0.0", server_.url(c.path), c.sha256, c.sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(names("B").empty());
  }
}

TEST_F(WatchdogStager, ADownloadPastItsSizeLimitIsCutOff) {
  // The candidate fetcher's limit is far above any build; the client enforces the same way at any size.
  http::ClientOptions options;
  options.maxBodyBytes = build_.size();
  http::Client client(options);
  auto exact = client.get(base::Context::background(), server_.url("/wd"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body, build_);

  options.maxBodyBytes = build_.size() - 1;
  auto over = http::Client(options).get(base::Context::background(), server_.url("/wd"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "Get \"" + server_.url("/wd") + "\": response body exceeds " + std::to_string(build_.size() - 1) + " bytes");
}

}  // namespace
}  // namespace kelto::wdupdate
