// Command jobs, terminals and file operations end to end: the development gateway drives an agent
// session whose services are the real ones.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "services.h"
#include "support/gateway_fixture.h"
#include "transport/session.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using base::Json;

Json parse(const std::string& frame) {
  auto j = base::parseJsonObject(frame);
  return j ? *j : Json();
}

class HostServices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = gw_.sessionConfig(gw_.issueIdentity("services"));
    cfg.heartbeatInterval = 1h;
    agent::addHostServices(cfg);
    session_ = std::async(std::launch::async, [this, cfg] { return transport::run(ctx_, cfg).message(); });
    conn_ = gw_.gateway().awaitAgent(30s);
    ASSERT_TRUE(conn_);
    ASSERT_TRUE(conn_->awaitFrame({"heartbeat"}, 10s));
  }
  void TearDown() override {
    ctx_->cancel();
    session_.wait();
  }
  void send(const Json& frame) { ASSERT_TRUE(conn_->send(base::dumpJson(frame))); }
  Json await(std::vector<std::string> types) {
    auto frame = conn_->awaitFrame(std::move(types), 30s);
    EXPECT_TRUE(frame) << "no frame of the awaited types";
    return frame ? parse(*frame) : Json();
  }
  // Every frame of a job up to and including its job_result.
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
  std::string path(const std::string& name) { return gw_.dir().path(name); }

  testing::GatewayFixture gw_;
  base::ContextPtr ctx_ = base::Context::background()->withCancel();
  std::future<std::string> session_;
  std::shared_ptr<devgw::AgentConnection> conn_;
};

TEST_F(HostServices, JobsStreamTheirOutputAndReportTheirEnd) {
  auto quiet = runJob("quiet", "true");
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(base::dumpJson(quiet[0]), R"({"type":"job_result","jobId":"quiet","exitCode":0})");

  auto three = runJob("three", "echo out; echo err >&2; exit 3");
  ASSERT_FALSE(three.empty());
  EXPECT_EQ(base::dumpJson(three.back()), R"({"type":"job_result","jobId":"three","exitCode":3})");
  std::set<std::string> streams;
  for (size_t i = 0; i + 1 < three.size(); ++i) streams.insert(three[i]["stream"].get<std::string>());
  EXPECT_EQ(streams, (std::set<std::string>{"stdout", "stderr"}));

  auto big = runJob("big", "head -c 20000 /dev/zero | tr '\\0' 'x'");
  ASSERT_GT(big.size(), 5u) << "at most 4096 bytes a chunk";
  size_t total = 0;
  for (size_t i = 0; i + 1 < big.size(); ++i) {
    EXPECT_LE(big[i]["data"].get<std::string>().size(), 4096u);
    total += big[i]["data"].get<std::string>().size();
  }
  EXPECT_EQ(total, 20000u);

  // The agent's own sockets (the gateway connection among them) never reach a job.
  auto sockets = runJob("fds", "ls -l /proc/$$/fd | grep -c socket:");
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0]["data"], "0\n");

  auto bytes = runJob("bytes", "printf 'a\\377b\\342\\202A'");
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[0]["data"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "A") << "one U+FFFD for each bad byte";
}

TEST_F(HostServices, AJobEndsWithItsSessionEvenWithABackgroundChildHoldingItsOutput) {
  std::string pidFile = path("job.pid");
  send({{"type", "job"}, {"jobId", "long"}, {"command", "sleep 300 & echo $! > " + pidFile + "; wait"}});
  std::string pid;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pid.empty() && std::chrono::steady_clock::now() < deadline) pid = base::readFile(pidFile).value_or("");
  ASSERT_FALSE(pid.empty());
  conn_->abort();
  ASSERT_EQ(session_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(session_.get(), "context canceled");
  deadline = std::chrono::steady_clock::now() + 20s;
  while (::kill(std::stoi(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the background child was ended with the job";
  session_ = std::async([] { return std::string(); });
}

TEST_F(HostServices, TerminalEchoesResizesAndStops) {
  send({{"type", "term_start"}, {"sessionId", "t1"}, {"shell", "/bin/sh"}});
  send({{"type", "term_resize"}, {"sessionId", "t1"}, {"cols", 120}, {"rows", 30}});
  send({{"type", "term_stdin"}, {"sessionId", "t1"}, {"data", "echo typed-$((40+2)); stty size\n"}});
  std::string screen;
  while (screen.find("typed-42") == std::string::npos || screen.find("30 120") == std::string::npos) {
    Json f = await({"term_stdout"});
    if (f.is_null()) break;
    screen += f["data"].get<std::string>();
  }
  EXPECT_NE(screen.find("30 120"), std::string::npos) << screen;
  send({{"type", "term_stop"}, {"sessionId", "t1"}});
  EXPECT_EQ(base::dumpJson(await({"term_exit"})), R"({"type":"term_exit","sessionId":"t1","exitCode":-1})");
  EXPECT_FALSE(conn_->awaitFrame({"term_exit"}, 300ms)) << "exactly one exit";

  send({{"type", "term_start"}, {"sessionId", "t2"}, {"shell", "/no/such/program"}});
  Json first;
  do {
    first = await({"term_exit", "term_stdout"});
  } while (!first.is_null() && first["sessionId"] != "t2");
  EXPECT_EQ(base::dumpJson(first), R"({"type":"term_exit","sessionId":"t2","exitCode":-1})");
}

TEST_F(HostServices, FileReadsComeInChunksAndCanBeCancelled) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(base::writeFile(path("read.bin"), content, 0644));
  ASSERT_TRUE(base::writeFile(path("empty"), "", 0644));

  send({{"type", "fs_read"}, {"opId", "r1"}, {"path", path("read.bin")}});
  std::string received;
  for (int seq = 0; seq < 4; ++seq) {
    Json chunk = await({"fs_chunk"});
    EXPECT_EQ(chunk["seq"], seq);
    received += *base::base64Decode(chunk["data"].get<std::string>());
  }
  EXPECT_EQ(base::dumpJson(await({"fs_end"})), R"({"type":"fs_end","opId":"r1"})");
  EXPECT_EQ(received, content);

  send({{"type", "fs_read"}, {"opId", "r2"}, {"path", path("empty")}});
  EXPECT_EQ(base::dumpJson(await({"fs_end", "fs_chunk"})), R"({"type":"fs_end","opId":"r2"})");

  // A read of a pipe that delivers one block and then waits is ended by a cancel. The cancel goes
  // after the first chunk: one that comes while the read is still opening the pipe is not seen.
  std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  send({{"type", "fs_read"}, {"opId", "r3"}, {"path", fifo}});
  int writer = -1;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // fails until the read has opened its end
    if (writer < 0) std::this_thread::yield();
  }
  ASSERT_GE(writer, 0) << "the read never opened the pipe";
  std::string block(4096, 'z');
  ASSERT_EQ(::write(writer, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  EXPECT_EQ(await({"fs_chunk"})["opId"], "r3");
  send({{"type", "fs_cancel"}, {"opId", "r3"}});
  // The read notices the cancel when its next read returns, so the pipe is fed until the end comes.
  Json end;
  while (end.is_null() && std::chrono::steady_clock::now() < deadline) {
    (void)!::write(writer, block.data(), block.size());
    if (auto f = conn_->awaitFrame({"fs_end"}, 100ms)) end = parse(*f);
  }
  ::close(writer);
  EXPECT_EQ(base::dumpJson(end), R"({"type":"fs_end","opId":"r3","error":"cancelled"})");
}

TEST_F(HostServices, AReadStopsWhenItsSessionIsGone) {
  send({{"type", "fs_read"}, {"opId", "zeros"}, {"path", "/dev/zero"}});
  ASSERT_EQ(await({"fs_chunk"})["opId"], "zeros");
  conn_->abort();
  ASSERT_EQ(session_.wait_for(20s), std::future_status::ready);
  session_ = std::async([] { return std::string(); });
  // An endless file is read until its session ends and no further: its descriptor is closed.
  auto readingZeros = [] {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) == "/dev/zero") return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (readingZeros() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(readingZeros()) << "the read of /dev/zero went on after its session ended";
}

TEST_F(HostServices, AStuckRequestHoldsNeitherTheSessionNorTheFramesBehindIt) {
  // The first upload goes to a pipe that nobody reads: its chunk is more than the pipe holds, so its
  // write never returns. The whole second upload and the gateway's close arrive behind it.
  std::string fifo = path("stuck");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string stuckChunk(256 * 1024, 's');
  send({{"type", "fs_write"}, {"opId", "stuck"}, {"path", fifo}});
  send({{"type", "fs_chunk"}, {"opId", "stuck"}, {"seq", 0}, {"data", base::base64Encode(stuckChunk)}});
  send({{"type", "fs_write"}, {"opId", "w2"}, {"path", path("second")}});
  send({{"type", "fs_chunk"}, {"opId", "w2"}, {"seq", 0}, {"data", base::base64Encode("second file")}});
  send({{"type", "fs_write_end"}, {"opId", "w2"}});
  conn_->close(1000, "gateway restarting");

  ASSERT_EQ(session_.wait_for(20s), std::future_status::ready) << "the session ended while a request was stuck";
  EXPECT_EQ(session_.get(), "context canceled");
  session_ = std::async([] { return std::string(); });

  // Once the pipe is drained, the frames that came before the close are still acted on, in order.
  base::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (base::readFile(path("second")).value_or("") != "second file" && std::chrono::steady_clock::now() < deadline) {
    (void)!::read(reader.get(), buf, sizeof buf);
    std::this_thread::yield();
  }
  EXPECT_EQ(base::readFile(path("second")).value_or("(missing)"), "second file");
}

TEST_F(HostServices, UploadsAreConfirmedOnceAndSurviveABadChunk) {
  std::string target = path("upload.bin");
  send({{"type", "fs_write"}, {"opId", "w1"}, {"path", target}});
  send({{"type", "fs_chunk"}, {"opId", "w1"}, {"seq", 0}, {"data", base::base64Encode("one,")}});
  send({{"type", "fs_chunk"}, {"opId", "w1"}, {"seq", 1}, {"data", "not*base64"}});
  send({{"type", "fs_chunk"}, {"opId", "w1"}, {"seq", 2}, {"data", base::base64Encode("two,")}});
  send({{"type", "fs_chunk"}, {"opId", "w1"}, {"seq", 3}, {"data", base::base64Encode("three")}});
  send({{"type", "fs_write_end"}, {"opId", "w1"}});
  EXPECT_EQ(base::dumpJson(await({"fs_result"})),
            R"({"type":"fs_result","opId":"w1","error":"illegal base64 data at input byte 3"})");
  EXPECT_EQ(base::dumpJson(await({"fs_result"})), R"({"type":"fs_result","opId":"w1"})");
  EXPECT_EQ(*base::readFile(target), "one,two,three");

  send({{"type", "fs_write_end"}, {"opId", "w1"}});
  EXPECT_EQ(base::dumpJson(await({"fs_result"})), R"({"type":"fs_result","opId":"w1","error":"no write session \"w1\""})");

  send({{"type", "fs_write"}, {"opId", "w2"}, {"path", path("no/such/dir/file")}});
  Json failed = await({"fs_result"});
  EXPECT_EQ(failed["error"], "open " + path("no/such/dir/file") + ": no such file or directory");
}

TEST_F(HostServices, ListingsAndRoots) {
  ASSERT_TRUE(base::makeDirs(path("listing/sub"), 0755));
  ASSERT_TRUE(base::writeFile(path("listing/b.txt"), "12345", 0640));
  send({{"type", "fs_list"}, {"opId", "l1"}, {"path", path("listing")}});
  Json listing = await({"fs_result"});
  ASSERT_EQ(listing["entries"].size(), 2u);
  EXPECT_EQ(listing["entries"][0]["name"], "b.txt");
  EXPECT_EQ(listing["entries"][0]["size"], 5);
  EXPECT_EQ(listing["entries"][0]["mode"], "-rw-r-----");
  EXPECT_EQ(listing["entries"][1]["name"], "sub");
  EXPECT_EQ(listing["entries"][1]["dir"], true);

  send({{"type", "fs_list"}, {"opId", "l2"}, {"path", path("listing/sub")}});
  EXPECT_EQ(base::dumpJson(await({"fs_result"})), R"({"type":"fs_result","opId":"l2"})");
  send({{"type", "fs_roots"}, {"opId", "r"}});
  EXPECT_EQ(base::dumpJson(await({"fs_result"})), R"({"type":"fs_result","opId":"r","roots":["/"]})");
}

TEST_F(HostServices, ManyRequestsAtOnceAllAnswered) {
  for (int i = 0; i < 100; ++i) {
    send({{"type", "job"}, {"jobId", "j" + std::to_string(i)}, {"command", "echo job-" + std::to_string(i)}});
  }
  for (int i = 0; i < 1000; ++i) {
    send({{"type", "fs_list"}, {"opId", "l" + std::to_string(i)}, {"path", "/"}});
  }
  std::map<std::string, std::string> outputs;
  std::set<std::string> results, listings;
  while (results.size() < 100 || listings.size() < 1000) {
    Json f = await({"job_output", "job_result", "fs_result"});
    if (f.is_null()) break;
    if (f["type"] == "job_output") outputs[f["jobId"]] += f["data"].get<std::string>();
    if (f["type"] == "job_result") results.insert(f["jobId"]);
    if (f["type"] == "fs_result") listings.insert(f["opId"]);
  }
  EXPECT_EQ(results.size(), 100u);
  EXPECT_EQ(listings.size(), 1000u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(outputs["j" + std::to_string(i)], "job-" + std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace kelto
