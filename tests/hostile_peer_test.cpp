// Hostile gateways against a running agent. Each table row is one way a gateway can misbehave and the
// answer the agent owes it: a frame it cannot read is dropped and the session goes on, a request it
// cannot carry out gets a clear error, a message over the limit ends the session, a peer that stalls
// is left behind at a deadline, and a peer that takes nothing holds the agent's memory to its queues.
// Never a crash, a hang or memory that grows with what the peer sends.
//
// The session runs in this process where the behaviour can be seen from the frames alone; the
// kelto-agent program runs where it takes the program's memory or its reconnect loop.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "services.h"
#include "support/child_process.h"
#include "support/gateway_fixture.h"
#include "support/process_memory.h"
#include "support/raw_peer.h"
#include "transport/dispatch.h"
#include "transport/inbound.h"
#include "transport/outbound.h"
#include "transport/session.h"
#include "support/running_session.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Clock = std::chrono::steady_clock;
using testing::RawConnection;
using testing::RawPeer;
using testing::WsFrame;
using testing::WsOp;

constexpr size_t kMiB = 1024 * 1024;

Json parse(const std::string& frame) {
  auto j = base::parseJsonObject(frame);
  return j ? *j : Json();
}

// The identifier an answer frame is about, whichever key carries it.
std::string answerId(const Json& f) {
  for (const char* key : {"jobId", "opId", "sessionId"}) {
    if (f.contains(key) && f[key].is_string()) return f[key];
  }
  return {};
}

// Polls cond until it holds or the deadline passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using testing::RunningSession;

// A session of the real host services with the development gateway, heartbeats out of the way.
struct ServicesSession {
  explicit ServicesSession(const std::string& name) {
    auto cfg = gw.sessionConfig(gw.issueIdentity(name));
    cfg.heartbeatInterval = 1h;
    agent::addHostServices(cfg);
    session = std::make_unique<RunningSession>(cfg);
    conn = gw.gateway().awaitAgent(30s);
  }
  bool send(const Json& frame) { return conn->send(base::dumpJson(frame)); }

  testing::GatewayFixture gw;
  std::unique_ptr<RunningSession> session;
  std::shared_ptr<devgw::AgentConnection> conn;
};

// ---------------------------------------------------------------------------------------------------
// Messages the agent cannot read, sent by the development gateway to a session with the real host
// services. Each row's frame would make the agent answer about the id "hostile" if it were acted on.

enum class Outcome {
  Dropped,      // no answer, and the session goes on serving
  SessionEnds,  // the session closes with 1000 "agent shutdown" and run() returns
};

struct MessageCase {
  const char* name;
  std::function<std::string()> message;
  bool binary;
  Outcome outcome;
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

std::string nested(const std::string& head, size_t depth, const std::string& tail) {
  return head + std::string(depth, '[') + std::string(depth, ']') + tail;
}

const MessageCase kMessageCases[] = {
    {"NotJson", [] { return std::string("this is not JSON"); }, false, Outcome::Dropped},
    {"EmptyMessage", [] { return std::string(); }, false, Outcome::Dropped},
    {"TruncatedJson", [] { return std::string(R"({"type":"job","jobId":"hostile","command":"echo x")"); }, false,
     Outcome::Dropped},
    {"JsonArray", [] { return std::string(R"([{"type":"job","jobId":"hostile"}])"); }, false, Outcome::Dropped},
    {"JsonString", [] { return std::string(R"("job")"); }, false, Outcome::Dropped},
    {"JsonNull", [] { return std::string("null"); }, false, Outcome::Dropped},
    {"TypeInOtherCase", [] { return std::string(R"({"type":"JOB","jobId":"hostile"})"); }, false, Outcome::Dropped},
    {"DeepNestingInAnIgnoredKey", [] { return nested(R"({"type":"job","jobId":"hostile","x":)", 100000, "}"); },
     false, Outcome::Dropped},
    {"DeepNestingInIceServers",
     [] { return nested(R"({"type":"session_start","sessionId":"hostile","iceServers":)", 100000, "}"); }, false,
     Outcome::Dropped},
    {"InvalidUtf8InABinaryMessage",
     [] { return std::string("{\"type\":\"job\",\"jobId\":\"hostile\",\"command\":\"echo \xff\"}"); }, true,
     Outcome::Dropped},
    {"OversizedBinaryMessage",
     [] {
       std::string head = R"({"type":"job","jobId":"hostile","command":")";
       return head + std::string(transport::kMaxInboundMessage + 1 - head.size() - 2, 'x') + "\"}";
     },
     true, Outcome::SessionEnds},
};

class HostileMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(HostileMessages, AnswerAsSpecified) {
  const MessageCase& c = GetParam();
  ServicesSession s("hostile-messages");
  ASSERT_TRUE(s.conn);
  std::string message = c.message();
  ASSERT_TRUE(c.binary ? s.conn->sendBinary(message) : s.conn->send(message));
  if (c.outcome == Outcome::SessionEnds) {
    EXPECT_EQ(s.session->awaitResult(30s), "context canceled");
    auto closed = s.conn->awaitClosed(10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1000);
    EXPECT_EQ(closed->reason, "agent shutdown");
    return;
  }
  ASSERT_TRUE(s.conn->send(R"({"type":"job","jobId":"probe","command":"true"})"));
  auto answer = s.conn->awaitFrame({"job_result"}, 30s);
  ASSERT_TRUE(answer) << "the session stopped serving";
  EXPECT_EQ(*answer, R"({"type":"job_result","jobId":"probe","exitCode":0})");
  for (const auto& f : s.conn->receivedFrames()) {
    EXPECT_NE(answerId(parse(f)), "hostile") << "the frame was acted on: " << f.substr(0, 200);
  }
  EXPECT_EQ(s.session->awaitResult(0ms), "still running");
}

INSTANTIATE_TEST_SUITE_P(Table, HostileMessages, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// Requests the agent reads but cannot carry out as asked: NUL bytes where the system takes C strings,
// and names longer than the system allows. Each gets a clear error naming the operation, and nothing
// is done to the name that a NUL would have cut it down to.

struct Scratch {
  std::string dir;
  std::string file;  // holds kFileText
};
constexpr const char* kFileText = "must stay as it is";

struct RequestCase {
  const char* name;
  std::function<Json(const Scratch&)> request;
  // The first answer about the request's id, exactly.
  std::function<Json(const Scratch&)> answer;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

const std::string kLongId(1 * kMiB, 'i');

std::string longPath() { return "/" + std::string(5000, 'p'); }

Json openError(const std::string& path, const char* why) { return "open " + path + ": " + why; }

const RequestCase kRequestCases[] = {
    {"NulInACommand",
     [](const Scratch&) { return Json{{"type", "job"}, {"jobId", "nul"}, {"command", std::string("echo cut\0short", 14)}}; },
     [](const Scratch&) {
       return Json{{"type", "job_result"}, {"jobId", "nul"}, {"exitCode", -1}, {"error", "fork/exec /bin/sh: invalid argument"}};
     }},
    {"NulInAListPath",
     [](const Scratch& s) { return Json{{"type", "fs_list"}, {"opId", "nul"}, {"path", s.dir + std::string("\0/x", 3)}}; },
     [](const Scratch& s) {
       return Json{{"type", "fs_result"}, {"opId", "nul"}, {"error", openError(s.dir + std::string("\0/x", 3), "invalid argument")}};
     }},
    {"NulInAReadPath",
     [](const Scratch& s) { return Json{{"type", "fs_read"}, {"opId", "nul"}, {"path", s.file + std::string("\0.x", 3)}}; },
     [](const Scratch& s) {
       return Json{{"type", "fs_end"}, {"opId", "nul"}, {"error", openError(s.file + std::string("\0.x", 3), "invalid argument")}};
     }},
    {"NulInAWritePath",
     [](const Scratch& s) { return Json{{"type", "fs_write"}, {"opId", "nul"}, {"path", s.file + std::string("\0.x", 3)}}; },
     [](const Scratch& s) {
       return Json{{"type", "fs_result"}, {"opId", "nul"}, {"error", openError(s.file + std::string("\0.x", 3), "invalid argument")}};
     }},
    {"NulInAShell",
     [](const Scratch&) { return Json{{"type", "term_start"}, {"sessionId", "nul"}, {"shell", std::string("/bin/sh\0-x", 10)}}; },
     [](const Scratch&) { return Json{{"type", "term_exit"}, {"sessionId", "nul"}, {"exitCode", -1}}; }},
    {"NulInAnId",
     [](const Scratch&) { return Json{{"type", "job"}, {"jobId", std::string("n\0ul", 4)}, {"command", "true"}}; },
     [](const Scratch&) { return Json{{"type", "job_result"}, {"jobId", std::string("n\0ul", 4)}, {"exitCode", 0}}; }},
    {"PathLongerThanTheSystemTakes",
     [](const Scratch&) { return Json{{"type", "fs_list"}, {"opId", "long"}, {"path", longPath()}}; },
     [](const Scratch&) { return Json{{"type", "fs_result"}, {"opId", "long"}, {"error", openError(longPath(), "file name too long")}}; }},
    {"FileNameLongerThanTheSystemTakes",
     [](const Scratch& s) { return Json{{"type", "fs_read"}, {"opId", "long"}, {"path", s.dir + "/" + std::string(300, 'n')}}; },
     [](const Scratch& s) {
       return Json{{"type", "fs_end"}, {"opId", "long"}, {"error", openError(s.dir + "/" + std::string(300, 'n'), "file name too long")}};
     }},
    {"WritePathLongerThanTheSystemTakes",
     [](const Scratch&) { return Json{{"type", "fs_write"}, {"opId", "long"}, {"path", longPath()}}; },
     [](const Scratch&) { return Json{{"type", "fs_result"}, {"opId", "long"}, {"error", openError(longPath(), "file name too long")}}; }},
    {"CommandLongerThanOneArgumentMayBe",
     [](const Scratch&) { return Json{{"type", "job"}, {"jobId", "long"}, {"command", "echo " + std::string(200 * 1024, 'c')}}; },
     [](const Scratch&) {
       return Json{{"type", "job_result"}, {"jobId", "long"}, {"exitCode", -1}, {"error", "fork/exec /bin/sh: argument list too long"}};
     }},
    {"ShellTextLongerThanAProgramName",
     [](const Scratch&) { return Json{{"type", "term_start"}, {"sessionId", "long"}, {"shell", std::string(200 * 1024, 's')}}; },
     [](const Scratch&) { return Json{{"type", "term_exit"}, {"sessionId", "long"}, {"exitCode", -1}}; }},
    {"LongJobId", [](const Scratch&) { return Json{{"type", "job"}, {"jobId", kLongId}, {"command", "true"}}; },
     [](const Scratch&) { return Json{{"type", "job_result"}, {"jobId", kLongId}, {"exitCode", 0}}; }},
    {"LongOpId", [](const Scratch&) { return Json{{"type", "fs_roots"}, {"opId", kLongId}}; },
     [](const Scratch&) { return Json{{"type", "fs_result"}, {"opId", kLongId}, {"roots", {"/"}}}; }},
    {"LongSessionId",
     [](const Scratch&) { return Json{{"type", "term_start"}, {"sessionId", kLongId}, {"shell", "/bin/true"}}; },
     [](const Scratch&) { return Json{{"type", "term_exit"}, {"sessionId", kLongId}, {"exitCode", 0}}; }},
};

class RequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTable, ClearErrorAndNothingElseTouched) {
  const RequestCase& c = GetParam();
  ServicesSession s("hostile-requests");
  ASSERT_TRUE(s.conn);
  Scratch scratch{s.gw.dir().path("scratch"), s.gw.dir().path("scratch/file")};
  ASSERT_TRUE(base::makeDirs(scratch.dir, 0755));
  ASSERT_TRUE(base::writeFile(scratch.file, kFileText, 0644));
  Json request = c.request(scratch);
  const std::string id = answerId(request);
  ASSERT_TRUE(s.send(request));
  std::optional<Json> first;
  auto deadline = Clock::now() + 30s;
  while (!first && Clock::now() < deadline) {
    auto f = s.conn->awaitFrame({}, 1s);
    if (f && answerId(parse(*f)) == id) first = parse(*f);
  }
  ASSERT_TRUE(first) << "no answer";
  Json want = c.answer(scratch);
  EXPECT_EQ(*first, want) << base::dumpJson(*first).substr(0, 300) << "\n" << base::dumpJson(want).substr(0, 300);
  EXPECT_EQ(base::readFile(scratch.file).value_or("(gone)"), kFileText);
  std::error_code ec;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir, ec), {}), 1) << "a file was created";
  ASSERT_TRUE(s.conn->send(R"({"type":"fs_roots","opId":"probe"})"));
  EXPECT_TRUE(s.conn->awaitFrame({"fs_result"}, 30s)) << "the session stopped serving";
}

INSTANTIATE_TEST_SUITE_P(Table, RequestTable, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------------------------------------------
// Wrong types in every field of every inbound type. The table is generated: for each type, its valid
// frame with one field at a time given a value of another type (or out of range). Each such frame is
// dropped whole, unanswered, and nothing is called; the valid frame of each type sent after all of
// them is acted on. The session's capabilities record every call, so a frame acted on shows.

// Every call into the capabilities, as "<what> <id>".
class Recorder {
 public:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class RecordingTerminal : public transport::TerminalRunner {
 public:
  explicit RecordingTerminal(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void start(const base::ContextPtr&, const std::string& id, const std::string&, const std::string&,
             std::function<void(const transport::TerminalOutput&)>) override {
    r_->add("term_start " + id);
  }
  void writeStdin(const std::string& id, const std::string&) override { r_->add("term_stdin " + id); }
  void resize(const std::string& id, std::uint16_t, std::uint16_t) override { r_->add("term_resize " + id); }
  void stop(const std::string& id) override { r_->add("term_stop " + id); }

 private:
  std::shared_ptr<Recorder> r_;
};

class RecordingRemote : public transport::RemoteRunner {
 public:
  explicit RecordingRemote(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void start(const base::ContextPtr&, const std::string& id, const std::string&, Emit) override {
    r_->add("session_start " + id);
  }
  void signal(const std::string& id, const std::string&) override { r_->add("signal " + id); }
  void stop(const std::string& id) override { r_->add("session_stop " + id); }

 private:
  std::shared_ptr<Recorder> r_;
};

class RecordingFiles : public transport::FSRunner {
 public:
  explicit RecordingFiles(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void cancel(const std::string& id) override { r_->add("fs_cancel " + id); }
  std::optional<base::Error> closeWrite(const std::string& id) override {
    r_->add("fs_write_end " + id);
    return std::nullopt;
  }
  base::Result<std::vector<transport::Entry>> list(const std::string& path) override {
    r_->add("fs_list " + path);
    return std::vector<transport::Entry>{};
  }
  std::optional<base::Error> openWrite(const std::string& id, const std::string&) override {
    r_->add("fs_write " + id);
    return std::nullopt;
  }
  std::optional<base::Error> read(const std::string& id, const std::string&, const ChunkFn&) override {
    r_->add("fs_read " + id);
    return std::nullopt;
  }
  std::vector<std::string> roots() override {
    r_->add("fs_roots");
    return {"/"};
  }
  std::optional<base::Error> writeChunk(const std::string& id, std::string_view) override {
    r_->add("fs_chunk " + id);
    return std::nullopt;
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// Every key of the inbound record with the kind of value it takes. iceServers and signal take any
// JSON value, so no value is of the wrong type for them.
enum class Kind { Text, Uint16, Int64 };
const std::pair<const char*, Kind> kFields[] = {
    {"type", Kind::Text},     {"jobId", Kind::Text},  {"command", Kind::Text},   {"shell", Kind::Text},
    {"runAs", Kind::Text},    {"sessionId", Kind::Text}, {"data", Kind::Text},   {"cols", Kind::Uint16},
    {"rows", Kind::Uint16},   {"version", Kind::Text}, {"url", Kind::Text},      {"sha256", Kind::Text},
    {"sig", Kind::Text},      {"opId", Kind::Text},   {"path", Kind::Text},      {"seq", Kind::Int64},
};

std::vector<Json> wrongValues(Kind kind) {
  switch (kind) {
    case Kind::Text: return {7, true, Json::array({"x"}), Json::object({{"x", "y"}})};
    case Kind::Uint16: return {"80", -1, 65536, 1.5, true};
    case Kind::Int64: return {"1", 1.5, Json::parse("9223372036854775808"), Json::array()};
  }
  return {};
}

// The valid frame of each inbound type, about id, and the call it makes.
struct TypeCase {
  const char* type;
  std::function<Json(const std::string& id)> frame;
  std::function<std::string(const std::string& id)> call;
};

const TypeCase kTypes[] = {
    {"job", [](auto& id) { return Json{{"type", "job"}, {"jobId", id}, {"command", "true"}, {"shell", "sh"}, {"runAs", "u"}}; },
     [](auto& id) { return "job " + id; }},
    {"term_start", [](auto& id) { return Json{{"type", "term_start"}, {"sessionId", id}, {"shell", "sh"}, {"runAs", "u"}}; },
     [](auto& id) { return "term_start " + id; }},
    {"term_stdin", [](auto& id) { return Json{{"type", "term_stdin"}, {"sessionId", id}, {"data", "ls\n"}}; },
     [](auto& id) { return "term_stdin " + id; }},
    {"term_resize", [](auto& id) { return Json{{"type", "term_resize"}, {"sessionId", id}, {"cols", 100}, {"rows", 30}}; },
     [](auto& id) { return "term_resize " + id; }},
    {"term_stop", [](auto& id) { return Json{{"type", "term_stop"}, {"sessionId", id}}; }, [](auto& id) { return "term_stop " + id; }},
    {"session_start",
     [](auto& id) { return Json{{"type", "session_start"}, {"sessionId", id}, {"iceServers", Json::array()}}; },
     [](auto& id) { return "session_start " + id; }},
    {"signal", [](auto& id) { return Json{{"type", "signal"}, {"sessionId", id}, {"signal", {{"type", "answer"}}}}; },
     [](auto& id) { return "signal " + id; }},
    {"session_stop", [](auto& id) { return Json{{"type", "session_stop"}, {"sessionId", id}}; },
     [](auto& id) { return "session_stop " + id; }},
    // Roots take no argument: the id goes into the one the recorder can see through the list call.
    {"fs_roots", [](auto& id) { return Json{{"type", "fs_roots"}, {"opId", id}}; }, [](auto&) { return std::string("fs_roots"); }},
    {"fs_list", [](auto& id) { return Json{{"type", "fs_list"}, {"opId", id}, {"path", id}}; }, [](auto& id) { return "fs_list " + id; }},
    {"fs_read", [](auto& id) { return Json{{"type", "fs_read"}, {"opId", id}, {"path", "/p"}}; }, [](auto& id) { return "fs_read " + id; }},
    {"fs_write", [](auto& id) { return Json{{"type", "fs_write"}, {"opId", id}, {"path", "/p"}}; }, [](auto& id) { return "fs_write " + id; }},
    {"fs_chunk", [](auto& id) { return Json{{"type", "fs_chunk"}, {"opId", id}, {"data", "eHl6"}, {"seq", 0}}; },
     [](auto& id) { return "fs_chunk " + id; }},
    {"fs_write_end", [](auto& id) { return Json{{"type", "fs_write_end"}, {"opId", id}}; }, [](auto& id) { return "fs_write_end " + id; }},
    {"fs_cancel", [](auto& id) { return Json{{"type", "fs_cancel"}, {"opId", id}}; }, [](auto& id) { return "fs_cancel " + id; }},
    {"update", [](auto& id) { return Json{{"type", "update"}, {"version", id}, {"url", "https://u"}, {"sha256", "ab"}, {"sig", "cd"}}; },
     [](auto& id) { return "update " + id; }},
    {"commit", [](auto&) { return Json{{"type", "commit"}}; }, [](auto&) { return std::string("commit"); }},
    {"watchdog-update",
     [](auto& id) { return Json{{"type", "watchdog-update"}, {"version", id}, {"url", "https://u"}, {"sha256", "ab"}, {"sig", "cd"}}; },
     [](auto& id) { return "watchdog-update " + id; }},
    {"watchdog-commit", [](auto&) { return Json{{"type", "watchdog-commit"}}; }, [](auto&) { return std::string("watchdog-commit"); }},
};

TEST(WrongTypes, EveryFieldOfEveryTypeDropsTheFrameAndTheSessionGoesOn) {
  testing::GatewayFixture gw;
  auto recorder = std::make_shared<Recorder>();
  auto cfg = gw.sessionConfig(gw.issueIdentity("wrong-types"));
  cfg.heartbeatInterval = 1h;
  cfg.runJob = [recorder](const base::ContextPtr&, const job::Request& r, const std::function<void(const job::Chunk&)>&) {
    recorder->add("job " + r.id);
    return std::pair<int, std::optional<base::Error>>(0, std::nullopt);
  };
  cfg.terminal = std::make_shared<RecordingTerminal>(recorder);
  cfg.remote = std::make_shared<RecordingRemote>(recorder);
  cfg.fs = std::make_shared<RecordingFiles>(recorder);
  cfg.onUpdate = [recorder](auto& version, auto&, auto&, auto&) { recorder->add("update " + version); };
  cfg.onCommit = [recorder] { recorder->add("commit"); };
  cfg.onWatchdogUpdate = [recorder](auto& version, auto&, auto&, auto&) { recorder->add("watchdog-update " + version); };
  cfg.onWatchdogCommit = [recorder] { recorder->add("watchdog-commit"); };
  RunningSession session(cfg);
  auto conn = gw.gateway().awaitAgent(30s);
  ASSERT_TRUE(conn);

  int sent = 0;
  for (const TypeCase& t : kTypes) {
    for (const auto& [field, kind] : kFields) {
      for (const Json& wrong : wrongValues(kind)) {
        Json frame = t.frame("bad");
        frame[field] = wrong;
        ASSERT_TRUE(conn->send(base::dumpJson(frame)));
        ++sent;
      }
    }
  }
  std::vector<std::string> want;
  for (const TypeCase& t : kTypes) {
    ASSERT_TRUE(conn->send(base::dumpJson(t.frame("ok"))));
    want.push_back(t.call("ok"));
  }
  std::sort(want.begin(), want.end());
  // The valid frames are handled after every wrong one; jobs, listings and reads on threads of their
  // own, so their calls are awaited.
  EXPECT_TRUE(eventually([&] { return recorder->calls().size() >= want.size(); }, 30s));
  ASSERT_TRUE(conn->send(R"({"type":"fs_list","opId":"last","path":"last"})"));
  EXPECT_TRUE(eventually([&] { return recorder->calls().size() > want.size(); }, 30s));
  auto calls = recorder->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "fs_list last");
  calls.pop_back();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, want) << sent << " frames with a wrong type; any call beyond the valid frames' was one acted on";
  for (const auto& f : conn->receivedFrames()) EXPECT_EQ(f.find("bad"), std::string::npos) << f;
  EXPECT_EQ(session.awaitResult(0ms), "still running");
}

// ---------------------------------------------------------------------------------------------------
// Broken WebSocket framing from a raw peer that has let the agent in: truncated and endless frames,
// protocol violations, control-frame floods.

struct FramingCase {
  const char* name;
  // Runs after the session is open; returns false when the peer could not do its part.
  std::function<bool(RawConnection&)> act;
  Outcome outcome;
  // How the agent closes when the session ends: its own close, the protocol's answer to a frame that
  // breaks it, or the echo of the peer's close. 0: the peer dropped the connection first.
  int closeCode;
  const char* closeReason = "";
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

std::string payloadOf(size_t n) { return std::string(n, 'x'); }

bool streamEndlessFrame(RawConnection& c) {
  // A frame that says it is 2^63 - 1 bytes long, fed until the agent gives up on it.
  if (!c.write(testing::encodeFrame({.op = WsOp::Text, .payload = "{\"type\":\"job\",\"jobId\":\"",
                                     .claimedLength = (std::uint64_t{1} << 63) - 1}))) {
    return false;
  }
  std::string block = payloadOf(256 * 1024);
  for (size_t sent = 0; sent < 16 * kMiB && !c.ended(); sent += block.size()) {
    if (!c.write(block)) break;
  }
  return true;
}

bool streamEndlessFragments(RawConnection& c) {
  std::string block = payloadOf(64 * 1024);
  if (!c.write(testing::encodeFrame({.op = WsOp::Text, .payload = block, .fin = false}))) return false;
  for (size_t sent = block.size(); sent < 16 * kMiB && !c.ended(); sent += block.size()) {
    if (!c.write(testing::encodeFrame({.op = WsOp::Continuation, .payload = block, .fin = false}))) break;
  }
  return true;
}

const FramingCase kFramingCases[] = {
    {"TruncatedFrameThenTheConnectionDrops",
     [](RawConnection& c) {
       return c.write(testing::encodeFrame({.op = WsOp::Text, .payload = R"({"type":)", .claimedLength = 1000}));
     },
     Outcome::SessionEnds, 0},
    {"EndlessFrame", streamEndlessFrame, Outcome::SessionEnds, 1000, "agent shutdown"},
    {"EndlessFragments", streamEndlessFragments, Outcome::SessionEnds, 1000, "agent shutdown"},
    {"MaskedFrameFromTheGateway",
     [](RawConnection& c) { return c.write(testing::encodeFrame({.op = WsOp::Text, .payload = "{}", .masked = true})); },
     Outcome::SessionEnds, 1002},
    {"ReservedOpcode",
     [](RawConnection& c) { return c.write(testing::encodeFrame({.op = static_cast<WsOp>(3), .payload = "{}"})); },
     Outcome::SessionEnds, 1002},
    {"ReservedBits",
     [](RawConnection& c) { return c.write(testing::encodeFrame({.op = WsOp::Text, .payload = "{}", .rsv = 4})); },
     Outcome::SessionEnds, 1002},
    {"ContinuationWithoutAStart",
     [](RawConnection& c) { return c.write(testing::encodeFrame({.op = WsOp::Continuation, .payload = "{}"})); },
     Outcome::SessionEnds, 1002},
    {"OversizedPing",
     [](RawConnection& c) { return c.write(testing::encodeFrame({.op = WsOp::Ping, .payload = payloadOf(200)})); },
     Outcome::SessionEnds, 1002},
    {"InvalidUtf8InATextMessage",
     [](RawConnection& c) { return c.sendText("{\"type\":\"job\",\"jobId\":\"hostile\",\"command\":\"\xff\"}"); },
     Outcome::SessionEnds, 1007},
    {"CloseThenSilence",
     [](RawConnection& c) {
       return c.write(testing::encodeFrame({.op = WsOp::Close, .payload = std::string("\x03\xe8" "bye", 5)}));
     },
     Outcome::SessionEnds, 1000},
    {"PingFlood",
     [](RawConnection& c) {
       std::string pings;
       for (int i = 0; i < 200; ++i) pings += testing::encodeFrame({.op = WsOp::Ping, .payload = payloadOf(125)});
       for (int i = 0; i < 100; ++i) {
         if (!c.write(pings)) return false;
       }
       return true;
     },
     Outcome::Dropped, 0},
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, AnswerAsSpecified) {
  const FramingCase& c = GetParam();
  testing::GatewayFixture gw;
  RawPeer peer(gw.gateway().ca());
  auto cfg = gw.sessionConfig(gw.issueIdentity("framing"));
  cfg.url = peer.url();
  cfg.heartbeatInterval = 1h;
  RunningSession session(cfg);
  auto conn = peer.accept(30s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->openSession(30s));
  ASSERT_TRUE(c.act(*conn));
  if (c.outcome == Outcome::SessionEnds) {
    if (c.closeCode == 0) conn.reset();  // the peer drops the connection mid-frame
    EXPECT_EQ(session.awaitResult(30s), "context canceled");
    if (conn) {
      auto end = conn->awaitEnd(30s);
      ASSERT_TRUE(end) << "the agent kept the connection";
      EXPECT_EQ(end->closeCode, c.closeCode);
      EXPECT_EQ(end->closeReason, c.closeReason);
    }
    return;
  }
  // No job runner here: a job is answered with that error, which shows the session still serves.
  ASSERT_TRUE(conn->sendText(R"({"type":"job","jobId":"probe"})"));
  std::optional<testing::WsMessage> m;
  do {
    m = conn->readMessage(30s);
  } while (m && m->payload.find("job_result") == std::string::npos);
  ASSERT_TRUE(m) << "the session stopped serving";
  EXPECT_EQ(m->payload, R"({"type":"job_result","jobId":"probe","exitCode":-1,"error":"agent has no job runner configured"})");
  EXPECT_EQ(session.awaitResult(0ms), "still running");
}

INSTANTIATE_TEST_SUITE_P(Table, Framing, ::testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame that stops halfway and a peer that stays: there is no deadline on a frame once the session
// runs, so the session goes on, heartbeats included, and a stop still ends it at once.
TEST(Framing, TruncatedFrameFromAPeerThatStaysHoldsNeitherHeartbeatsNorTheStop) {
  testing::GatewayFixture gw;
  RawPeer peer(gw.gateway().ca());
  auto cfg = gw.sessionConfig(gw.issueIdentity("framing"));
  cfg.url = peer.url();
  cfg.heartbeatInterval = 100ms;
  RunningSession session(cfg);
  auto conn = peer.accept(30s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->openSession(30s));
  ASSERT_TRUE(conn->write(testing::encodeFrame({.op = WsOp::Text, .payload = R"({"type":)", .claimedLength = 1000})));
  for (int i = 0; i < 3; ++i) {
    auto m = conn->readMessage(10s);
    ASSERT_TRUE(m) << "heartbeat " << i;
    EXPECT_EQ(parse(m->payload)["type"], "heartbeat");
  }
  session.stop();
  EXPECT_EQ(session.awaitResult(20s), "context canceled");
  auto end = conn->awaitEnd(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->closeCode, 1000);
}



// ---------------------------------------------------------------------------------------------------
// Floods from a gateway that reads: more long requests than run at once, and typing into a terminal
// whose program takes no input. Each gets its answer or a clear error, and the frames behind them
// are still served.

TEST(Floods, RequestsBeyondThoseThatRunAtOnceAreRefusedWithAClearError) {
  ServicesSession s("floods");
  ASSERT_TRUE(s.conn);
  for (size_t i = 0; i < transport::TaskSlots::kMax; ++i) {
    ASSERT_TRUE(s.send({{"type", "job"}, {"jobId", "hold-" + std::to_string(i)}, {"command", "sleep 600"}}));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.send({{"type", "job"}, {"jobId", "extra-" + std::to_string(i)}, {"command", "true"}}));
  // An upload that cannot open: answered on the reader, in order, behind the refusals.
  ASSERT_TRUE(s.send({{"type", "fs_write"}, {"opId", "after"}, {"path", s.gw.dir().path("no/such/dir")}}));
  for (int i = 0; i < 3; ++i) {
    auto result = s.conn->awaitFrame({"job_result"}, 30s);
    ASSERT_TRUE(result) << "extra-" << i;
    EXPECT_EQ(*result, R"({"type":"job_result","jobId":"extra-)" + std::to_string(i) +
                           R"(","exitCode":-1,"error":"start task: 64 requests are running already"})");
  }
  auto after = s.conn->awaitFrame({"fs_result"}, 30s);
  ASSERT_TRUE(after) << "the frames behind the refusals were held";
  EXPECT_EQ(parse(*after)["opId"], "after");
}

TEST(Floods, TypingIntoATerminalThatTakesNoInputHoldsNothingBehindIt) {
  ServicesSession s("floods");
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.send({{"type", "term_start"}, {"sessionId", "deaf"}, {"shell", "sleep 600"}}));
  // Whole lines, far more than the terminal holds for a program that reads none of them.
  std::string lines;
  while (lines.size() < 64 * 1024) lines += std::string(99, 'k') + "\n";
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(s.send({{"type", "term_stdin"}, {"sessionId", "deaf"}, {"data", lines}}));
  ASSERT_TRUE(s.send({{"type", "term_stop"}, {"sessionId", "deaf"}}));
  auto exit = s.conn->awaitFrame({"term_exit"}, 60s);
  ASSERT_TRUE(exit) << "the stop was held behind the typing";
  EXPECT_EQ(*exit, R"({"type":"term_exit","sessionId":"deaf","exitCode":-1})");
}

// ---------------------------------------------------------------------------------------------------
// The kelto-agent program against gateways that take nothing or send more than it can handle: its
// resident memory stays within what its queues hold, and it still stops when told.

// The agent program enrolled with and connected to the development gateway (or to gatewayUrl).
class AgentProcess {
 public:
  explicit AgentProcess(testing::GatewayFixture& gw, const std::string& gatewayUrl = "") {
    auto dir = gw.dir().path("agent-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir);
    if (!base::writeFile(dir + "/gateway-ca.pem", gw.gateway().caPem(), 0644)) throw std::runtime_error("write CA");
    std::map<std::string, std::string> env{
        {"KELTO_ENROLL_URL", gw.gateway().url()},
        {"KELTO_GATEWAY_URL", gatewayUrl.empty() ? gw.gateway().connectUrl() : gatewayUrl},
        {"KELTO_ENROLL_TOKEN", gw.gateway().tokens().create().value_or("")},
        {"KELTO_STATE_DIR", dir + "/state"},
        {"KELTO_GATEWAY_CA", dir + "/gateway-ca.pem"},
        {"KELTO_CONTROL_SOCKET", dir + "/no-watchdog.sock"},
        {"KELTO_HEARTBEAT_SECONDS", ""},
        {"KELTO_ROLE", ""},
        {"KELTO_WATCHDOG_VERSION", ""},
        {"INVOCATION_ID", ""},
        {"DISPLAY", ""}};
    process_ = std::make_unique<testing::ChildProcess>(KELTO_AGENT_PROGRAM, std::vector<std::string>{}, env, dir + "/agent.log");
  }
  testing::ChildProcess& operator*() { return *process_; }
  testing::ChildProcess* operator->() { return process_.get(); }

 private:
  static inline int counter_ = 0;
  std::unique_ptr<testing::ChildProcess> process_;
};

// CPU time the process has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto after = text.rfind(')');
  if (after == std::string::npos) return -1;
  std::istringstream fields(text.substr(after + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

struct Footprint {
  long peakKiB = 0;   // the highest resident size seen
  bool settled = false;  // the agent came to rest within the bound
};

// Samples the agent's resident memory until it has come to rest (no CPU used for a second, and rest()
// holds), its growth passes boundKiB, or the time-out.
Footprint watchMemory(pid_t pid, long baseKiB, long boundKiB, const std::function<bool()>& rest,
                      std::chrono::milliseconds timeout = 90s) {
  Footprint f;
  auto deadline = Clock::now() + timeout;
  long lastTicks = -1;
  int quiet = 0;
  while (Clock::now() < deadline) {
    f.peakKiB = std::max(f.peakKiB, testing::residentKiB(pid));
    if (f.peakKiB - baseKiB > boundKiB) return f;
    long ticks = cpuTicks(pid);
    quiet = ticks == lastTicks && rest() ? quiet + 1 : 0;
    lastTicks = ticks;
    if (quiet >= 10) {
      f.settled = true;
      return f;
    }
    std::this_thread::sleep_for(100ms);
  }
  return f;
}

// True when the process is blocked writing into a full pipe.
bool blockedOnPipe(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  wchan >> where;
  return where.find("pipe_write") != std::string::npos;
}

constexpr long kMarginKiB = 16 * 1024;

// Under the sanitizers the agent's resident size is mostly their shadow memory and the quarantine of
// freed blocks, which grow with every allocation: there only the agent coming to rest is checked.
#if defined(KELTO_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// Watches the agent as watchMemory does and checks that it came to rest within bound.
void expectHeldTo(pid_t pid, long baseKiB, long boundKiB, const std::function<bool()>& rest) {
  auto f = watchMemory(pid, baseKiB, kMeasuresMemory ? boundKiB : std::numeric_limits<long>::max(), rest);
  std::printf("agent grew by %ld KiB (bound %ld KiB)\n", f.peakKiB - baseKiB, boundKiB);
  EXPECT_TRUE(f.settled) << "grew by " << f.peakKiB - baseKiB << " KiB, bound " << boundKiB << " KiB";
  if (kMeasuresMemory) {
    EXPECT_LE(f.peakKiB - baseKiB, boundKiB);
  }
}

// One job_output frame at its largest: 4096 bytes of output, each escaped to six characters.
constexpr long kJobFrameKiB = (6 * 4096 + 128) / 1024 + 1;
// One fs_chunk frame at its largest: 65,536 bytes in base64.
constexpr long kChunkFrameKiB = (65536 / 3 * 4 + 200) / 1024 + 1;

TEST(Memory, GatewayThatNeverReadsWhileAJobPrintsHoldsTheAgentToItsQueue) {
  testing::GatewayFixture gw;
  AgentProcess agent(gw);
  auto conn = gw.gateway().awaitAgent(30s);
  ASSERT_TRUE(conn) << agent->log();
  ASSERT_TRUE(conn->awaitFrame({"heartbeat"}, 10s));
  long base = testing::residentKiB(agent->pid());
  conn->pauseReading(true);
  std::string pidFile = gw.dir().path("cat.pid");
  // Zero bytes: the largest frames there are, six characters for each byte of output.
  ASSERT_TRUE(conn->send(R"({"type":"job","jobId":"flood","command":"echo $$ > )" + pidFile + R"(; exec cat /dev/zero"})"));
  std::string pid;
  ASSERT_TRUE(eventually([&] { return !(pid = base::readFile(pidFile).value_or("")).empty(); }, 30s));
  const pid_t cat = std::stoi(pid);

  // The queue of 32 frames, the frame being written and the one waiting for room, and the write
  // buffer; the rest of what cat writes waits in the pipe.
  const long bound = (transport::Outbound::kCapacity + 2) * kJobFrameKiB + transport::kWebSocketWriteBuffer / 1024 + kMarginKiB;
  expectHeldTo(agent->pid(), base, bound, [&] { return blockedOnPipe(cat); });

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(30s), 0) << "the stop was held by a write that cannot end\n" << agent->log();
  EXPECT_TRUE(eventually([&] { return ::kill(cat, 0) != 0; }, 30s)) << "the job outlived its session";
}

TEST(Memory, FloodOfReadsToAGatewayThatNeverReadsIsHeldToTheQueues) {
  testing::GatewayFixture gw;
  AgentProcess agent(gw);
  auto conn = gw.gateway().awaitAgent(30s);
  ASSERT_TRUE(conn) << agent->log();
  ASSERT_TRUE(conn->awaitFrame({"heartbeat"}, 10s));
  long base = testing::residentKiB(agent->pid());
  conn->pauseReading(true);
  constexpr int kReads = 600;
  for (int i = 0; i < kReads; ++i) {
    conn->send(R"({"type":"fs_read","opId":"r)" + std::to_string(i) + R"(","path":"/dev/zero"})");
  }
  const long bound = (transport::Outbound::kCapacity + 2) * kChunkFrameKiB + transport::kWebSocketWriteBuffer / 1024 +
                     static_cast<long>(transport::TaskSlots::kMax) * (kChunkFrameKiB + 64 + 64) + kMarginKiB;
  expectHeldTo(agent->pid(), base, bound, [] { return true; });

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(30s), 0) << agent->log();
}

TEST(Memory, FloodOfLargeMessagesBehindAStuckRequestIsHeldToTheInboundBacklog) {
  testing::GatewayFixture gw;
  AgentProcess agent(gw);
  auto conn = gw.gateway().awaitAgent(30s);
  ASSERT_TRUE(conn) << agent->log();
  ASSERT_TRUE(conn->awaitFrame({"heartbeat"}, 10s));
  long base = testing::residentKiB(agent->pid());
  // An upload into a pipe that nobody reads: its first chunk never ends, and every message after it
  // has to wait.
  std::string fifo = gw.dir().path("stuck");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(conn->send(R"({"type":"fs_write","opId":"w","path":")" + fifo + R"("})"));
  std::string chunk = base::base64Encode(std::string(6 * kMiB - 4096, 'x'));  // just under 8 MiB a message
  std::string message = R"({"type":"fs_chunk","opId":"w","data":")" + chunk + R"("})";
  int sent = 0;
  // The gateway sends as fast as the agent takes, until it takes no more.
  while (sent < 40 && conn->awaitOutgoingBelow(1, 10s)) {
    ASSERT_TRUE(conn->send(message));
    ++sent;
  }
  EXPECT_LT(sent, 40) << "the agent took every message";
  // The backlog, the message being read and the one being handled (its text, its data, the bytes).
  const long bound = (transport::Inbound::kBacklog + 4) * static_cast<long>(message.size() / 1024) + kMarginKiB;
  expectHeldTo(agent->pid(), base, bound, [] { return true; });
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(30s), 0) << agent->log();
}


// ---------------------------------------------------------------------------------------------------
// Slow-loris gateways: the first connection stalls at one step of the handshake, or trickles it a byte
// at a time; the dial or authentication deadline ends the attempt, and the agent program reconnects
// (to the development gateway, through the same listener).

struct StallCase {
  const char* name;
  // Plays the first connection until the agent leaves it.
  std::function<void(RawConnection&, std::uint16_t gatewayPort, std::stop_token)> stall;
  const char* why;  // what the agent logs as the reason the attempt ended
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kSlowByte = 500ms;

const StallCase kStallCases[] = {
    {"SilentAfterConnect", [](RawConnection& c, auto, auto) { c.awaitEnd(40s); },
     "dial gateway: context deadline exceeded"},
    {"TlsHandshakeTrickled", [](RawConnection& c, auto port, auto stop) { c.relayTo(port, stop, 100ms); },
     "dial gateway: context deadline exceeded"},
    {"UpgradeAnswerTrickled",
     [](RawConnection& c, auto, auto) {
       if (!c.startTls(20s)) return;
       if (auto head = c.readRequestHead(20s)) c.trickle(RawConnection::upgradeAnswer(*head), kSlowByte);
     },
     "dial gateway: context deadline exceeded"},
    {"ChallengeTrickled",
     [](RawConnection& c, auto, auto) {
       if (!c.startTls(20s)) return;
       auto head = c.readRequestHead(20s);
       if (!head || !c.write(RawConnection::upgradeAnswer(*head))) return;
       c.trickle(testing::encodeFrame({.op = WsOp::Text, .payload = R"({"type":"auth_challenge","nonce":"slow-loris"})"}),
                 kSlowByte);
     },
     "authenticate: read challenge: context deadline exceeded"},
    {"AuthOkNeverSent",
     [](RawConnection& c, auto, auto) {
       if (!c.startTls(20s)) return;
       auto head = c.readRequestHead(20s);
       if (!head || !c.write(RawConnection::upgradeAnswer(*head))) return;
       if (!c.sendText(R"({"type":"auth_challenge","nonce":"n"})") || !c.readMessage(20s)) return;
       c.awaitEnd(40s);
     },
     "authenticate: read auth_ok: context deadline exceeded"},
};

class Stalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stalls, EndAtTheDeadlineAndTheAgentReconnects) {
  const StallCase& c = GetParam();
  testing::GatewayFixture gw;
  RawPeer front(gw.gateway().ca());
  AgentProcess agent(gw, front.url());
  std::jthread peer([&](std::stop_token stop) {
    if (auto first = front.accept(60s)) c.stall(*first, gw.gateway().port(), stop);
    if (auto next = front.accept(60s)) next->relayTo(gw.gateway().port(), stop);
  });
  EXPECT_TRUE(agent->awaitLog(std::string("kelto-agent: session ended (") + c.why + "); reconnecting in 1s\n", 45s))
      << agent->log();
  EXPECT_TRUE(gw.gateway().awaitAgent(45s)) << "no reconnect\n" << agent->log();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(30s), 0) << agent->log();
}

INSTANTIATE_TEST_SUITE_P(Table, Stalls, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto
