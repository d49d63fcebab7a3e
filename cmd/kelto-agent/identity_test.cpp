// Enrollment against the development gateway over real TLS on 127.0.0.1.
#include "identity.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "devgw/gateway.h"

namespace kelto::agent {
namespace {

namespace fs = std::filesystem;

class Enrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelto-identity-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    gateway_ = std::make_unique<devgw::Gateway>(devgw::GatewayOptions{.dataDir = root_ + "/gw"});
    ASSERT_TRUE(gateway_->start());
    ASSERT_TRUE(base::writeFile(root_ + "/gateway-ca.pem", gateway_->caPem(), 0644));
    cfg_.stateDir = root_ + "/state/nested";
    cfg_.enrollURL = gateway_->url();
    cfg_.gatewayCA = root_ + "/gateway-ca.pem";
    cfg_.token = newToken();
  }
  void TearDown() override {
    gateway_.reset();
    fs::remove_all(root_);
  }

  std::string newToken() {
    auto token = gateway_->tokens().create();
    EXPECT_TRUE(token);
    return token.value_or("");
  }
  std::string errorOf(const Config& cfg) {
    auto id = ensureIdentity(base::Context::background(), cfg);
    return id ? "succeeded" : id.error().message();
  }
  std::string stateFile(const char* name) { return base::readFile(cfg_.stateDir + "/" + name).value_or("<none>"); }
  void answerWith(int status, std::string body) {
    gateway_->setEnrollResponder([status, body](const devgw::HttpRequestRecord&) {
      return devgw::HttpAnswer{.status = status, .contentType = "application/json", .body = body};
    });
  }

  std::string root_;
  std::unique_ptr<devgw::Gateway> gateway_;
  Config cfg_;
};

TEST_F(Enrollment, FirstStartEnrollsAndLaterStartsLoadTheStoredIdentity) {
  std::string logPath = root_ + "/agent.log";
  ASSERT_TRUE(base::log::toFile(logPath));
  auto id = ensureIdentity(base::Context::background(), cfg_);
  base::log::toStderr();
  ASSERT_TRUE(id) << id.error().message();

  EXPECT_EQ(id->certPEM, stateFile("agent.crt"));
  EXPECT_EQ(id->keyPEM, stateFile("agent.key"));
  EXPECT_EQ(id->keyPEM.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(stateFile("ca.crt"), gateway_->caPem());
  std::string deviceId = stateFile("device.id");
  EXPECT_FALSE(deviceId.empty());
  EXPECT_EQ(deviceId.find('\n'), std::string::npos);
  EXPECT_NE(base::readFile(logPath)->find("kelto-agent: enrolled as device " + deviceId + "\n"), std::string::npos);

  struct stat st{};
  ASSERT_EQ(::stat(cfg_.stateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"agent.key", "agent.crt", "ca.crt", "device.id"}) {
    ASSERT_EQ(::stat((cfg_.stateDir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  auto requests = gateway_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/agent/enroll");
  auto body = base::parseJsonObject(requests[0].body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "csr", "hostname", "os", "arch"}));
  EXPECT_EQ((*body)["os"], "linux");
  EXPECT_EQ((*body)["arch"], "amd64");

  auto again = ensureIdentity(base::Context::background(), cfg_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certPEM, id->certPEM);
  EXPECT_EQ(gateway_->requests().size(), 1u) << "a readable certificate means no new enrollment";
}

TEST_F(Enrollment, FailureTexts) {
  Config reused = cfg_;
  ASSERT_EQ(errorOf(cfg_), "succeeded");
  reused.stateDir = root_ + "/second";
  EXPECT_EQ(errorOf(reused), "enroll: enroll rejected: 403 invalid_token") << "a token works once";

  Config slash = cfg_;
  slash.stateDir = root_ + "/slash";
  slash.enrollURL = gateway_->url() + "/";
  slash.token = newToken();
  EXPECT_EQ(errorOf(slash), "enroll: enroll rejected: 404 not_found");
  EXPECT_EQ(gateway_->requests().back().target, "//agent/enroll");

  Config none = cfg_;
  none.stateDir = root_ + "/none";
  none.token = "";
  EXPECT_EQ(errorOf(none), "no stored identity and no -enroll-url/-token to enroll with");
  none.token = "t";
  none.enrollURL = "";
  EXPECT_EQ(errorOf(none), "no stored identity and no -enroll-url/-token to enroll with");

  Config fresh = cfg_;
  fresh.stateDir = root_ + "/answers";
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, R"({"error":"device_blocked"})", "enroll: enroll rejected: 403 device_blocked"},
      {500, "internal trouble", "enroll: enroll rejected: 500 "},
      {200, "<html>", "enroll: decode response: invalid JSON in the enrollment answer"},
      {200, R"({"certificate":7})", "enroll: decode response: json: field certificate is not a string"},
  };
  for (const auto& c : cases) {
    answerWith(c.status, c.body);
    EXPECT_EQ(errorOf(fresh), c.want);
    EXPECT_FALSE(fs::exists(fresh.stateDir)) << "nothing is written for a failed enrollment";
  }
}

TEST_F(Enrollment, TransportFailuresAndTrust) {
  Config refused = cfg_;
  refused.enrollURL = "https://127.0.0.1:1";
  EXPECT_EQ(errorOf(refused).rfind("enroll: Post \"https://127.0.0.1:1/agent/enroll\": ", 0), 0u);

  Config systemRoots = cfg_;
  systemRoots.gatewayCA = "";
  std::string untrusted = errorOf(systemRoots);
  EXPECT_EQ(untrusted.rfind("enroll: Post \"" + gateway_->url() + "/agent/enroll\": ", 0), 0u) << untrusted;
  EXPECT_NE(untrusted.find("certificate"), std::string::npos) << untrusted;
  EXPECT_TRUE(gateway_->requests().empty());
}

TEST_F(Enrollment, StopEndsAnEnrollmentThatGetsNoAnswer) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Config silent = cfg_;
  silent.enrollURL = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto ctx = base::Context::background()->withCancel();
  std::string error;
  std::jthread agent([&] {
    auto id = ensureIdentity(ctx, silent);
    error = id ? "succeeded" : id.error().message();
  });
  int conn = ::accept(listener, nullptr, nullptr);  // the agent is now waiting for the handshake
  ctx->cancel();
  agent.join();
  EXPECT_EQ(error, "enroll: context canceled");
  ::close(conn);
  ::close(listener);
}

TEST_F(Enrollment, StoredFilesDecideWhetherToEnroll) {
  ASSERT_TRUE(base::makeDirs(cfg_.stateDir, 0700));

  // A certificate without its key stops the agent instead of enrolling again.
  ASSERT_TRUE(base::writeFile(cfg_.stateDir + "/agent.crt", "cert", 0600));
  EXPECT_EQ(errorOf(cfg_), "cert present but key unreadable: open " + cfg_.stateDir +
                               "/agent.key: no such file or directory");

  // An unreadable (not only missing) certificate means enrolling again; the new key replaces the old.
  fs::remove(cfg_.stateDir + "/agent.crt");
  fs::create_symlink("agent.crt", cfg_.stateDir + "/agent.crt");
  ASSERT_TRUE(base::writeFile(cfg_.stateDir + "/agent.key", "old key", 0600));
  auto id = ensureIdentity(base::Context::background(), cfg_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(stateFile("agent.key"), id->keyPEM);
  EXPECT_EQ(stateFile("agent.crt"), id->certPEM);
  EXPECT_EQ(gateway_->requests().size(), 1u);
}

TEST_F(Enrollment, FailureWritingTheCaKeepsWhatWasWrittenAndTheNextStartUsesIt) {
  ASSERT_TRUE(base::makeDirs(cfg_.stateDir + "/ca.crt/occupied", 0700));
  std::string error = errorOf(cfg_);
  EXPECT_EQ(error.rfind("rename ", 0), 0u) << error;
  EXPECT_NE(error.find("/ca.crt: is a directory"), std::string::npos) << error;
  EXPECT_NE(stateFile("agent.key"), "<none>");
  EXPECT_NE(stateFile("agent.crt"), "<none>");
  EXPECT_EQ(stateFile("device.id"), "<none>");

  auto next = ensureIdentity(base::Context::background(), cfg_);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(gateway_->requests().size(), 1u) << "the next start does not enroll again";
}

TEST_F(Enrollment, EmptyHostNameStillEnrolls) {
  std::string error = "not run";
  bool skipped = false;
  // A private UTS namespace for this thread alone gives it an empty host name.
  std::thread([&] {
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("", 0) != 0) {
      skipped = true;
      return;
    }
    error = errorOf(cfg_);
  }).join();
  if (skipped) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a UTS namespace";
  ASSERT_EQ(error, "succeeded");
  auto body = base::parseJsonObject(gateway_->requests().back().body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["hostname"], "");
}

TEST(EnrollClientDeathTest, BadGatewayCaFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char tmpl[] = "/tmp/kelto-ca-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  Config missing;
  missing.gatewayCA = dir + "/missing.pem";
  EXPECT_EXIT(enrollClient(missing), ::testing::ExitedWithCode(1),
              "kelto-agent: read gateway CA: open /tmp/kelto-ca-test-.*/missing.pem: no such file or directory");
  Config garbage;
  garbage.gatewayCA = dir + "/garbage.pem";
  ASSERT_TRUE(base::writeFile(garbage.gatewayCA, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0600));
  EXPECT_EXIT(enrollClient(garbage), ::testing::ExitedWithCode(1), "kelto-agent: gateway CA is not valid PEM");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelto::agent
