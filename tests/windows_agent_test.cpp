// The Windows agent under Wine, served by the development gateway running natively: enrollment, the
// session, and the host services through the Windows implementations. KELTO_WINDOWS_BUILD names the
// Windows build folder (scripts/test --windows sets it); without it the tests are skipped.
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/gateway_fixture.h"
#include "support/wine.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::ChildProcess;

Json parse(const std::string& frame) {
  auto j = base::parseJsonObject(frame);
  return j ? *j : Json();
}

class WindowsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wine_.available()) GTEST_SKIP() << wine_.whyUnavailable();
    ASSERT_TRUE(base::writeFile(gw_.dir().path("gateway-ca.pem"), gw_.gateway().caPem(), 0644));
  }

  std::map<std::string, std::string> agentEnv() {
    auto token = gw_.gateway().tokens().create();
    auto env = wine_.env();
    env["KELTO_ENROLL_URL"] = gw_.gateway().url();
    env["KELTO_GATEWAY_URL"] = gw_.gateway().connectUrl();
    env["KELTO_ENROLL_TOKEN"] = token.value_or("");
    env["KELTO_STATE_DIR"] = testing::Wine::windowsPath(gw_.dir().path("state"));
    env["KELTO_GATEWAY_CA"] = testing::Wine::windowsPath(gw_.dir().path("gateway-ca.pem"));
    env["KELTO_HEARTBEAT_SECONDS"] = "";
    // The tests' powershell.exe, found first on the agent's PATH.
    env["WINEPATH"] = testing::Wine::windowsPath(wine_.program("src/exec/stand-in/powershell.exe").parent_path());
    return env;
  }

  // The agent connected through Wine; Wine's first start in a fresh prefix takes a while.
  std::shared_ptr<devgw::AgentConnection> startAgent(std::vector<std::string> args = {}) {
    args.insert(args.begin(), wine_.program("cmd/kelto-agent/kelto-agent.exe").string());
    agent_ = std::make_unique<ChildProcess>(wine_.loader(), args, agentEnv(), gw_.dir().path("agent.log"));
    return gw_.gateway().awaitAgent(180s);
  }

  void send(const Json& frame) { ASSERT_TRUE(conn_->send(base::dumpJson(frame))); }
  Json await(std::vector<std::string> types) {
    auto frame = conn_->awaitFrame(std::move(types), 60s);
    EXPECT_TRUE(frame) << "no frame of the awaited types; agent log:\n" << agent_->log();
    return frame ? parse(*frame) : Json();
  }
  // Every frame of one job up to its job_result.
  std::vector<Json> runJob(const std::string& id, const std::string& command) {
    send({{"type", "job"}, {"jobId", id}, {"command", command}});
    std::vector<Json> frames;
    for (;;) {
      Json f = await({"job_output", "job_result"});
      if (f.is_null()) break;
      if (f["jobId"] != id) continue;
      frames.push_back(f);
      if (f["type"] == "job_result") break;
    }
    return frames;
  }

  testing::Wine wine_;
  testing::GatewayFixture gw_;
  std::unique_ptr<ChildProcess> agent_;
  std::shared_ptr<devgw::AgentConnection> conn_;
};

TEST_F(WindowsAgent, EnrollsConnectsAndServesJobsFilesAndTerminals) {
  conn_ = startAgent({"-heartbeat-seconds", "1"});
  ASSERT_TRUE(conn_) << agent_->log();
  EXPECT_NE(agent_->log().find("kelto-agent: enrolled as device "), std::string::npos) << agent_->log();

  // The enrollment named the system it runs on.
  auto requests = gw_.gateway().requests();
  ASSERT_FALSE(requests.empty());
  Json enrollment = parse(requests.front().body);
  EXPECT_EQ(enrollment["os"], "windows") << requests.front().body;
  EXPECT_EQ(enrollment["arch"], "amd64") << requests.front().body;

  // The identity was stored where the setting points, as Windows paths.
  for (const char* name : {"agent.key", "agent.crt", "ca.crt", "device.id"}) {
    EXPECT_TRUE(std::filesystem::exists(gw_.dir().path(std::string("state/") + name))) << name;
  }

  // Heartbeats carry the Windows metrics: the system drive among the fixed drives.
  Json beat = parse(*conn_->awaitFrame({"heartbeat"}, 60s));
  const Json& metrics = beat["metrics"];
  EXPECT_GT(metrics["memTotalBytes"].get<std::uint64_t>(), 0u) << beat.dump();
  bool systemDrive = false;
  for (const Json& disk : metrics["disks"]) systemDrive = systemDrive || disk["mount"] == "C:\\";
  EXPECT_TRUE(systemDrive) << beat.dump();

  // A job runs through powershell.exe (here the stand-in, which hands the command to cmd.exe).
  auto job = runJob("j1", "echo out-%PROCESSOR_ARCHITECTURE%& echo err 1>&2& exit /b 3");
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(base::dumpJson(job.back()), R"({"type":"job_result","jobId":"j1","exitCode":3})");
  std::string out, err;
  for (size_t i = 0; i + 1 < job.size(); ++i) {
    (job[i]["stream"] == "stdout" ? out : err) += job[i]["data"].get<std::string>();
  }
  EXPECT_EQ(out, "out-AMD64\r\n");
  EXPECT_EQ(err, "err \r\n");

  // A failure status with the top bit set (an NTSTATUS code) reaches the gateway as the unsigned
  // 32-bit number it is.
  auto crashed = runJob("j2", "exit /b -1073741819");
  ASSERT_FALSE(crashed.empty());
  EXPECT_EQ(base::dumpJson(crashed.back()), R"({"type":"job_result","jobId":"j2","exitCode":3221225477})");

  // The file roots are the drives, and a drive root lists.
  send({{"type", "fs_roots"}, {"opId", "roots"}});
  Json roots = await({"fs_result"});
  EXPECT_NE(roots.dump().find(R"("C:\\")"), std::string::npos) << roots.dump();
  send({{"type", "fs_list"}, {"opId", "l1"}, {"path", "C:\\"}});
  Json listing = await({"fs_result"});
  bool windowsDir = false;
  for (const Json& entry : listing["entries"]) {
    windowsDir = windowsDir || (entry["name"] == "windows" && entry["dir"] == true);
  }
  EXPECT_TRUE(windowsDir) << listing.dump();

  // A terminal through the pseudo console: typed input reaches the shell and its answer comes back,
  // and stop ends it. The shell is the terminal tests' stand-in (under Wine, cmd.exe finds no console
  // in a pseudo console's standard handles); it answers each line with "echo: <line>".
  const std::string shell =
      testing::Wine::windowsPath(wine_.program("src/terminal/powershell.exe")) + " --from-the-gateway";
  send({{"type", "term_start"}, {"sessionId", "t1"}, {"shell", shell}});
  send({{"type", "term_resize"}, {"sessionId", "t1"}, {"cols", 100}, {"rows", 30}});
  send({{"type", "term_stdin"}, {"sessionId", "t1"}, {"data", "typed-\xE2\x82\xAC\r"}});
  std::string screen;
  while (screen.find("echo: typed-\xE2\x82\xAC") == std::string::npos) {
    Json f = await({"term_stdout", "term_exit"});
    if (f.is_null() || f["type"] == "term_exit") break;
    screen += f["data"].get<std::string>();
  }
  EXPECT_NE(screen.find("args [--from-the-gateway]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("echo: typed-\xE2\x82\xAC"), std::string::npos) << screen;
  send({{"type", "term_stop"}, {"sessionId", "t1"}});
  EXPECT_EQ(base::dumpJson(await({"term_exit"})), R"({"type":"term_exit","sessionId":"t1","exitCode":-1})");
}

// The watchdog installed and started as a service of the prefix's service control manager, with the
// real agent in slot A and its settings in config.json: the agent connects, a kill ends it, and the
// watchdog starts it again with the identity it kept.
TEST_F(WindowsAgent, TheWatchdogServiceKeepsTheAgentConnectedAcrossAKill) {
  namespace fs = std::filesystem;
  const fs::path base = wine_.prefix() / "drive_c/ProgramData/Kelto";
  fs::remove_all(base);
  fs::create_directories(base / "bin/slots/A");
  fs::copy_file(wine_.program("cmd/kelto-agent/kelto-agent.exe"), base / "bin/slots/A/kelto-agent.exe");
  auto token = gw_.gateway().tokens().create();
  Json config = {{"gatewayURL", gw_.gateway().connectUrl()},
                 {"enrollURL", gw_.gateway().url()},
                 {"token", token.value_or("")},
                 {"gatewayCA", testing::Wine::windowsPath(gw_.dir().path("gateway-ca.pem"))}};
  ASSERT_TRUE(base::writeFile((base / "config.json").string(), config.dump(), 0644));

  const std::string watchdog = wine_.program("cmd/kelto-watchdog/kelto-watchdog.exe").string();
  const std::string log = gw_.dir().path("wine-commands.log");
  ASSERT_EQ(wine_.run(watchdog, {"install"}, log), 0) << *base::readFile(log);
  ASSERT_EQ(wine_.run("net", {"start", "KeltoWatchdog"}, log), 0) << *base::readFile(log);

  auto first = gw_.gateway().awaitAgent(180s);
  ASSERT_TRUE(first) << base::readFile((base / "logs/watchdog.log").string()).value_or("no watchdog.log");
  EXPECT_EQ(parse(first->authResponse())["role"], "incumbent");

  std::vector<pid_t> agents = wine_.processesRunning("kelto-agent.exe");
  ASSERT_EQ(agents.size(), 1u);
  ASSERT_EQ(::kill(agents[0], SIGKILL), 0);
  EXPECT_TRUE(first->awaitClosed(60s)) << "the gateway saw the killed agent go";

  auto second = gw_.gateway().awaitAgent(180s);
  ASSERT_TRUE(second) << base::readFile((base / "logs/watchdog.log").string()).value_or("no watchdog.log");
  std::vector<pid_t> again = wine_.processesRunning("kelto-agent.exe");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], agents[0]);
  int enrollments = 0;
  for (const auto& request : gw_.gateway().requests()) enrollments += request.target.find("enroll") != std::string::npos;
  EXPECT_EQ(enrollments, 1) << "the restarted agent kept its identity";

  // Stopping the service takes the agent along; the uninstall removes the registration.
  EXPECT_EQ(wine_.run("net", {"stop", "KeltoWatchdog"}, log), 0) << *base::readFile(log);
  EXPECT_TRUE(second->awaitClosed(60s)) << "the agent ended with the service";
  EXPECT_EQ(wine_.run(watchdog, {"uninstall"}, log), 0) << *base::readFile(log);
  EXPECT_NE(wine_.run("sc", {"query", "KeltoWatchdog"}, log), 0) << "the service is gone";
}

}  // namespace
}  // namespace kelto
