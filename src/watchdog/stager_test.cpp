#include "watchdog/stager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "releasesign/releasesign.h"
#include "releasesign/test_key.h"
#include "support/http_server.h"

namespace kelto::watchdog {
namespace {


using TableServer = testing::HttpServer;
using testing::Reply;

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelto-stager-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    slotsDir_ = root_ + "/bin/slots";
    ASSERT_TRUE(base::makeDirs(slotsDir_ + "/B", 0755));
    ASSERT_TRUE(base::writeFile(program("B"), kOldProgram, 0755));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string program(const std::string& slot) const { return slotsDir_ + "/" + slot + "/" + kAgentProgram; }
  std::vector<std::string> names(const std::string& slot) const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(slotsDir_ + "/" + slot)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  FileStager stager(base::ContextPtr ctx = base::Context::background()) {
    return FileStager(slotsDir_, std::make_shared<HTTPFetcher>(std::move(ctx)), key_.publicKey());
  }

  static constexpr const char* kOldProgram = "#!/bin/sh\necho old agent\n";
  const std::string payload_ = std::string("\x7f" "ELF\0\0new agent\xff\n", 16) + std::string(200000, 'z');
  releasesign::TestKey key_;
  TableServer server_{{
      {"/agent", {200, payload_}},
      {"/moved", {302, "", "/agent"}},
      {"/partial", {206, payload_}},
      {"/empty", {204, ""}},
  }};
  std::string root_;
  std::string slotsDir_;
};

TEST_F(Staging, PlacesTheVerifiedProgramWhole) {
  const std::string digest = releasesign::sha256Hex(payload_);
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

  struct Case {
    const char* name;
    std::string slot;
    std::string path;
    std::string sha256;
  };
  for (const Case& c : {Case{"replaces an existing program", "B", "/agent", digest},
                        Case{"upper-case digest, slot directory created", "A", "/agent", upper},
                        Case{"redirect followed", "B", "/moved", digest}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::writeFile(program("B"), kOldProgram, 0755));
    auto r = stager().stage(c.slot, "1.3.0", server_.url(c.path), c.sha256, key_.signBase64(payload_));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*base::readFile(program(c.slot)), payload_);
    struct stat st{};
    ASSERT_EQ(::stat(program(c.slot).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(names(c.slot), std::vector<std::string>{kAgentProgram});
  }
}

TEST_F(Staging, RejectsWithoutTouchingTheSlot) {
  const std::string digest = releasesign::sha256Hex(payload_);
  const std::string sig = key_.signBase64(payload_);
  releasesign::TestKey otherKey;
  auto cancelled = base::Context::background()->withCancel();
  cancelled->cancel();

  struct Case {
    const char* name;
    std::string path;
    std::string sha256;
    std::string sig;
    std::string error;
    base::ContextPtr ctx = base::Context::background();
  };
  const std::vector<Case> cases = {
      {"wrong digest", "/agent", releasesign::sha256Hex("other"), sig, "candidate 1.3.0: sha256 mismatch"},
      {"digest with a blank", "/agent", digest + " ", sig, "candidate 1.3.0: sha256 mismatch"},
      {"empty digest", "/agent", "", sig, "candidate 1.3.0: sha256 mismatch"},
      {"signature over the digest", "/agent", digest, key_.signBase64(digest),
       "candidate 1.3.0: signature does not verify against release key"},
      {"signature by another key", "/agent", digest, otherKey.signBase64(payload_),
       "candidate 1.3.0: signature does not verify against release key"},
      {"signature not base64", "/agent", digest, "c2ln_bad==",
       "candidate 1.3.0: signature not base64: illegal base64 data at input byte 4"},
      {"not found", "/missing", digest, sig,
       "download candidate 1.3.0: download " + server_.url("/missing") + ": status 404"},
      {"partial content", "/partial", digest, sig,
       "download candidate 1.3.0: download " + server_.url("/partial") + ": status 206"},
      {"no content", "/empty", digest, sig,
       "download candidate 1.3.0: download " + server_.url("/empty") + ": status 204"},
      {"cancelled", "/agent", digest, sig, "download candidate 1.3.0: context canceled", cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = stager(c.ctx).stage("B", "1.3.0", server_.url(c.path), c.sha256, c.sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(*base::readFile(program("B")), kOldProgram);
    EXPECT_EQ(names("B"), std::vector<std::string>{kAgentProgram});
  }
}

TEST_F(Staging, TransportErrorComesAsTheClientReportsIt) {
  // Port 1 on loopback: nothing listens there.
  std::string url = "http://127.0.0.1:1/agent";
  auto r = stager().stage("B", "1.3.0", url, releasesign::sha256Hex(payload_), key_.signBase64(payload_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("download candidate 1.3.0: Get \"" + url + "\": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(*base::readFile(program("B")), kOldProgram);
}

TEST_F(Staging, FailedPlacementLeavesNoTemporary) {
  // The program's name is taken by a non-empty directory, so the final rename fails.
  ASSERT_TRUE(base::makeDirs(slotsDir_ + "/A/" + kAgentProgram + "/inside", 0755));
  auto r = atomicPlace(slotsDir_, "A", payload_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("rename " + slotsDir_ + "/A/.agent-", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find(".tmp " + program("A") + ": "), std::string::npos) << r.error().message();
  EXPECT_EQ(names("A"), std::vector<std::string>{kAgentProgram});
}

}  // namespace
}  // namespace kelto::watchdog
