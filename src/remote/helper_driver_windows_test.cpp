#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "remote/au_stream.h"
#include "remote/encoder.h"
#include "remote/helper_driver.h"
#include "remote/manager.h"
#include "remote/remote_windows.h"
#include "remote/test_window_windows.h"

namespace kelto::remote {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::eventually;
using testing::LogFile;
using testing::TempFolder;
using testing::TestWindow;

DWORD parentProcessId() {
  DWORD parent = 0;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == ::GetCurrentProcessId()) parent = e.th32ParentProcessID;
  }
  ::CloseHandle(snap);
  return parent;
}

// How the test asks its helpers to misbehave: a named event that the helper finds by its parent's
// process id (the helper's environment is a fresh one, not the test's).
std::wstring modeEventName(DWORD testPid, const wchar_t* mode) {
  return L"kelto-remote-test-" + std::to_wstring(testPid) + L"-" + mode;
}

class HelperMode {
 public:
  explicit HelperMode(const wchar_t* mode)
      : event_(::CreateEventW(nullptr, TRUE, FALSE, modeEventName(::GetCurrentProcessId(), mode).c_str())) {}

 private:
  base::UniqueHandle event_;
};

bool modeSet(const wchar_t* mode) {
  base::UniqueHandle e(::OpenEventW(SYNCHRONIZE, FALSE, modeEventName(parentProcessId(), mode).c_str()));
  return static_cast<bool>(e);
}

// The driver starts "<this program> capture-helper"; this test program plays that program.
[[maybe_unused]] const bool kActsAsHelper = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  const bool helper = argv != nullptr && argc >= 2 && std::wstring(argv[1]) == L"capture-helper";
  ::LocalFree(argv);
  if (!helper) return false;
  if (modeSet(L"exit3")) std::_Exit(3);
  if (modeSet(L"idle")) {
    // An empty unit says the helper is up; then nothing more.
    ::_setmode(1, _O_BINARY);
    const unsigned char empty[4] = {0, 0, 0, 0};
    ::_write(1, empty, sizeof empty);
    ::Sleep(INFINITE);
  }
  if (modeSet(L"oversized")) {
    // A unit larger than any the agent accepts, then nothing more.
    ::_setmode(1, _O_BINARY);
    const unsigned char header[4] = {0x01, 0x00, 0x00, 0x01};
    ::_write(1, header, sizeof header);
    ::Sleep(INFINITE);
  }
  auto ctx = base::Context::background()->withCancel();
  runCaptureHelper(ctx, 1, 0);
  std::_Exit(1);
}();

// Collects what the driver writes to the track.
class RecordingTrack : public VideoTrack {
 public:
  std::optional<base::Error> writeSample(std::span<const std::uint8_t> unit, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    ++units_;
    if (d != std::chrono::nanoseconds(33'333'333)) wrongDuration_ = true;
    for (const NalUnit& n : splitAnnexB(unit)) {
      if (!n.nal.empty() && (n.nal[0] & 0x1f) == 5) ++keyframes_;
    }
    return std::nullopt;
  }
  bool takeKeyframeRequest() override { return false; }
  int units() {
    std::lock_guard lock(mu_);
    return units_;
  }
  int keyframes() {
    std::lock_guard lock(mu_);
    return keyframes_;
  }
  bool wrongDuration() {
    std::lock_guard lock(mu_);
    return wrongDuration_;
  }

 private:
  std::mutex mu_;
  int units_ = 0;
  int keyframes_ = 0;
  bool wrongDuration_ = false;
};

// A session's stream: started, it runs until ctx ends, on a thread of its own.
class Session {
 public:
  Session() : ctx_(base::Context::background()->withCancel()) {
    thread_ = std::thread([this] { driver_.stream(ctx_, track_); });
  }
  ~Session() { end(); }
  void end() {
    ctx_->cancel();
    if (thread_.joinable()) thread_.join();
  }
  HelperDriver& driver() { return driver_; }
  RecordingTrack& track() { return track_; }

 private:
  base::ContextPtr ctx_;
  HelperDriver driver_;
  RecordingTrack track_;
  std::thread thread_;
};

void sendKey(HelperDriver& driver, const char* code) {
  driver.input(base::str(R"({"t":"k","c":")", code, R"(","d":true})"));
  driver.input(base::str(R"({"t":"k","c":")", code, R"(","d":false})"));
}

TEST(HelperDriver, StreamsTheHelpersPicturesAndPassesTheViewersInputToIt) {
  TempFolder dir;
  TestWindow window({100, 100, 400, 300}, RGB(240, 240, 20));
  window.activate();
  std::string log;
  bool keys = false;
  {
    LogFile logFile(dir.path("log.txt"));
    Session session;
    EXPECT_TRUE(eventually([&] { return session.track().units() >= 5; }, 90s)) << logFile.text();
    EXPECT_GE(session.track().keyframes(), 1);
    EXPECT_FALSE(session.track().wrongDuration());
    // The helper injects what the viewer sent into the desktop it shares with this window.
    sendKey(session.driver(), "F7");
    keys = window.await([](const auto& m) {
      for (const auto& w : m) {
        if (w.msg == WM_KEYUP && w.w == VK_F7) return true;
      }
      return false;
    });
    session.end();
    log = logFile.text();
  }
  EXPECT_TRUE(keys) << "the key sent through the helper never arrived";
  EXPECT_EQ(countOf(log, "kelto-agent: remote stream starting (session-0 helper path)"), 1) << log;
  EXPECT_EQ(countOf(log, "kelto-agent: capture helper launched"), 1) << log;
  // Ended with the session while it still ran.
  EXPECT_EQ(countOf(log, "kelto-agent: capture helper exited (code=0x103)"), 1) << log;
  EXPECT_EQ(countOf(log, "launch failed"), 0) << log;
}

TEST(HelperDriver, AHelperThatEndsOrMisbehavesIsLaunchedAgain) {
  struct Case {
    const wchar_t* mode;
    std::string line;  // logged for each run
    std::string exit;  // and how each run ended
  };
  const Case cases[] = {
      {L"exit3", "kelto-agent: capture helper launched", "kelto-agent: capture helper exited (code=0x3)"},
      {L"oversized", "kelto-agent: capture helper output: access unit too large: 16777217 bytes",
       "kelto-agent: capture helper exited (code=0x103)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::narrow(c.mode));
    TempFolder dir;
    HelperMode mode(c.mode);
    std::string log;
    {
      LogFile logFile(dir.path("log.txt"));
      Session session;
      EXPECT_TRUE(eventually([&] { return countOf(logFile.text(), c.exit) >= 2; }, 30s)) << logFile.text();
      session.end();
      log = logFile.text();
      EXPECT_EQ(session.track().units(), 0);
    }
    EXPECT_GE(countOf(log, c.line), 2) << log;
    EXPECT_EQ(countOf(log, "launch failed"), 0) << log;
  }
}

// Stopping acts once: the helper ends with exit code 1, and its output ends for the reader.
TEST(HelperProcess, StopEndsTheHelperWithExitCodeOneAndEndsItsOutput) {
  TempFolder dir;
  LogFile logFile(dir.path("log.txt"));
  auto helper = launchCaptureHelper();
  ASSERT_TRUE(helper) << helper.error().message();
  HANDLE copy = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), (*helper)->process(), ::GetCurrentProcess(), &copy,
                                SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
  base::UniqueHandle process(copy);
  int units = 0;
  std::optional<base::Error> readEnd;
  std::thread reader([&] {
    readEnd = readAUs(
        (*helper)->out(),
        [&](std::span<const std::uint8_t>) -> std::optional<base::Error> {
          ++units;
          return std::nullopt;
        },
        "capture-helper-out");
  });
  EXPECT_TRUE(eventually([&] { return units >= 1; }, 60s));
  (*helper)->stop();
  (*helper)->stop();
  reader.join();
  ASSERT_EQ(::WaitForSingleObject(process.get(), 10'000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(readEnd, std::nullopt) << readEnd->message();
  EXPECT_EQ(countOf(logFile.text(), "kelto-agent: capture helper exited (code=0x103)"), 1) << logFile.text();
}

// Helpers launched at the same moment (two sessions starting together) each hold only their own
// pipe ends: stopping one ends its output at once while the others still run.
TEST(HelperProcess, HelpersLaunchedTogetherEachEndWithTheirOwnOutput) {
  TempFolder dir;
  LogFile logFile(dir.path("log.txt"));
  HelperMode mode(L"idle");
  constexpr int kHelpers = 4;
  std::vector<std::unique_ptr<HelperProcess>> helpers(kHelpers);
  {
    std::atomic<int> waiting{kHelpers};
    std::vector<std::thread> launchers;
    for (int i = 0; i < kHelpers; ++i) {
      launchers.emplace_back([&, i] {
        for (--waiting; waiting > 0;) std::this_thread::yield();
        auto h = launchCaptureHelper();
        if (h) helpers[i] = std::move(*h);
      });
    }
    for (auto& t : launchers) t.join();
  }
  for (const auto& h : helpers) ASSERT_TRUE(h) << logFile.text();
  // Looked at without reading, so that a pipe held open by mistake fails the test instead of
  // blocking it: a pipe whose every write end is closed reports that it is broken.
  // What is waiting is read first (it never blocks then): a broken pipe still hands out what it holds.
  auto broken = [&](int i) {
    HANDLE out = reinterpret_cast<HANDLE>(::_get_osfhandle(helpers[i]->out()));
    DWORD available = 0;
    while (::PeekNamedPipe(out, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::vector<char> drain(available);
      DWORD got = 0;
      if (!::ReadFile(out, drain.data(), available, &got, nullptr)) break;
    }
    return !::PeekNamedPipe(out, nullptr, 0, nullptr, nullptr, nullptr) && ::GetLastError() == ERROR_BROKEN_PIPE;
  };
  auto up = [&](int i) {
    HANDLE out = reinterpret_cast<HANDLE>(::_get_osfhandle(helpers[i]->out()));
    DWORD available = 0;
    return ::PeekNamedPipe(out, nullptr, 0, nullptr, &available, nullptr) && available >= 4;
  };
  for (int i = 0; i < kHelpers; ++i) ASSERT_TRUE(eventually([&] { return up(i); }, 30s)) << i;
  for (int i = 0; i < kHelpers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(broken(i));
    helpers[i]->stop();
    EXPECT_TRUE(eventually([&] { return broken(i); }, 10s)) << "another helper holds this one's output open";
    for (int j = i + 1; j < kHelpers; ++j) EXPECT_FALSE(broken(j)) << j;
  }
}

TEST(ConsoleSession, TheTokenMovesToTheSessionAndPrivilegeErrorsNameThePrivilege) {
  DWORD own = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &own));
  // A program started from a desktop is not a service in session 0.
  EXPECT_FALSE(inServiceSession());
  auto token = systemTokenInSession(own);
  ASSERT_TRUE(token) << token.error().message();
  DWORD session = 0xFFFF, size = 0;
  ASSERT_TRUE(::GetTokenInformation(token->get(), TokenSessionId, &session, sizeof session, &size));
  EXPECT_EQ(session, own);
  TOKEN_TYPE type{};
  ASSERT_TRUE(::GetTokenInformation(token->get(), TokenType, &type, sizeof type, &size));
  EXPECT_EQ(type, TokenPrimary);

  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw));
  base::UniqueHandle mine(raw);
  auto unknown = enablePrivilege(mine.get(), "SeNoSuchPrivilege");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().rfind("LookupPrivilegeValue(SeNoSuchPrivilege): ", 0), 0u)
      << unknown.error().message();
  // A privilege the account does not hold is no error here, only later.
  EXPECT_TRUE(enablePrivilege(mine.get(), "SeShutdownPrivilege"));
}

}  // namespace
}  // namespace kelto::remote
