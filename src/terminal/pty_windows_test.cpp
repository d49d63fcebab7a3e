#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/win32.h"
#include "terminal/manager.h"
#include "terminal/pty.h"

namespace kelto::terminal {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

// The stand-in shell, built as powershell.exe beside this test: the default shell finds it there,
// since a command line's program is looked up in the starting program's folder first.
std::string standIn() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return base::narrow((std::filesystem::path(std::wstring(buf, n)).parent_path() / L"powershell.exe").wstring());
}

// Everything one terminal reported, in order.
class Recorder {
 public:
  static std::shared_ptr<Recorder> make() {
    auto r = std::make_shared<Recorder>();
    r->self_ = r;
    return r;
  }
  Manager::OutputFn callback() {
    return [self = self_.lock()](const Output& o) { self->add(o); };
  }

  // The first match of pattern in the output, waiting for it.
  std::optional<std::smatch> waitFor(const std::string& pattern) {
    std::regex re(pattern);
    std::unique_lock lock(mu_);
    std::smatch m;
    if (!cv_.wait_for(lock, kDeadline, [&] { return std::regex_search(data_, m, re); })) return std::nullopt;
    std::regex_search(data_, m, re);
    return m;
  }
  bool waitForText(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return data_.find(text) != std::string::npos; });
  }
  bool waitForExit() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return exits_ > 0; });
  }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  int exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  std::int64_t exitCode() {
    std::lock_guard lock(mu_);
    return exitCode_;
  }
  bool dataAfterExit() {
    std::lock_guard lock(mu_);
    return dataAfterExit_;
  }

 private:
  void add(const Output& o) {
    std::lock_guard lock(mu_);
    if (o.exit) {
      ++exits_;
      exitCode_ = o.exitCode;
    } else {
      if (exits_ > 0) dataAfterExit_ = true;
      EXPECT_EQ(o.stream, "stdout");
      EXPECT_LE(o.data.size(), 4096u);
      data_ += o.data;
    }
    cv_.notify_all();
  }

  std::weak_ptr<Recorder> self_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  int exits_ = 0;
  std::int64_t exitCode_ = 0;
  bool dataAfterExit_ = false;
};

class TerminalTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> start(const std::string& id, const std::string& shell,
                                  base::ContextPtr ctx = base::Context::background()) {
    auto rec = Recorder::make();
    manager_->start(ctx, id, shell, "", rec->callback());
    return rec;
  }

  std::unique_ptr<Manager> manager_ = std::make_unique<Manager>();
};

base::UniqueHandle openProcess(const std::string& pid) {
  return base::UniqueHandle(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid))));
}

bool ends(const base::UniqueHandle& process) {
  return ::WaitForSingleObject(process.get(), static_cast<DWORD>(std::chrono::milliseconds(kDeadline).count())) ==
         WAIT_OBJECT_0;
}

TEST_F(TerminalTest, DefaultShellStartsAt80x40AndAnswersTypedLines) {
  auto rec = start("t", "");
  ASSERT_TRUE(rec->waitFor(R"(ready 80x40 pid \d+ args \[\])")) << rec->data();

  manager_->writeStdin("t", "hello there\r");
  EXPECT_TRUE(rec->waitForText("echo: hello there")) << rec->data();
  // The console itself echoes the typed line before the shell has read it.
  EXPECT_LT(rec->data().find("hello there"), rec->data().find("echo: hello there")) << rec->data();
  // UTF-16 written to the console arrives as UTF-8.
  manager_->writeStdin("t", "text\r");
  EXPECT_TRUE(rec->waitForText("h\xC3\xA9llo \xE2\x82\xAC")) << rec->data();

  // Other ids reach nothing and leave this terminal running.
  manager_->writeStdin("other", "exit 3\r");
  manager_->resize("other", 10, 10);
  manager_->stop("other");
  manager_->writeStdin("t", "still\r");
  EXPECT_TRUE(rec->waitForText("echo: still")) << rec->data();
  EXPECT_EQ(rec->exits(), 0);

  manager_->stop("t");
  ASSERT_TRUE(rec->waitForExit());
  EXPECT_EQ(rec->exitCode(), -1);
}

TEST_F(TerminalTest, ShellTextWithArgumentsIsTheWholeCommandLine) {
  const std::string args = R"(-NoLogo "two words" C:\x\)";
  auto rec = start("t", "\"" + standIn() + "\" " + args);
  EXPECT_TRUE(rec->waitForText("args [" + args + "]")) << rec->data();
  manager_->stop("t");
  ASSERT_TRUE(rec->waitForExit());
}

TEST_F(TerminalTest, ResizeReachesTheConsoleWhereTheSystemCanResize) {
  auto opened = openPty("");
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<PtyProcess> pty = std::move(*opened);
  std::string seen;
  auto readUntil = [&](const std::string& text) {
    std::array<char, 4096> buf;
    while (seen.find(text) == std::string::npos) {
      auto n = pty->read(buf);
      if (!n || *n == 0) return false;
      seen.append(buf.data(), *n);
    }
    return true;
  };
  ASSERT_TRUE(readUntil("ready 80x40")) << seen;
  auto resized = pty->resize(120, 30);
  ASSERT_TRUE(pty->write("size\r"));
  if (resized) {
    EXPECT_TRUE(readUntil("size 120x30")) << seen;
  } else {
    // Wine has no ResizePseudoConsole: the error is reported and the terminal goes on as it was.
    EXPECT_EQ(resized.error().message().rfind("resize terminal: ", 0), 0u) << resized.error().message();
    EXPECT_TRUE(readUntil("size 80x40")) << seen;
  }
  pty->kill();
  EXPECT_FALSE(readUntil("\x01 never written")) << "reads went on after the kill";
  EXPECT_EQ(pty->wait(), -1);
}

TEST_F(TerminalTest, ShellThatExitsByItselfReportsItsOwnCodeAfterItsOutput) {
  struct Case {
    std::string name;
    std::string shell;
    std::string typed;
    std::int64_t code;
    std::string lastWords;
  };
  const std::vector<Case> cases = {
      {"typed exit", "", "exit 7\r", 7, "ready"},
      {"exits at once", "\"" + standIn() + "\" --say goodbye --exit 3", "", 3, "goodbye"},
      {"status with the top bit set", "", "exit -1073741819\r", 0xC0000005, "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = start("t", c.shell);
    if (!c.typed.empty()) {
      ASSERT_TRUE(rec->waitForText("ready")) << rec->data();
      manager_->writeStdin("t", c.typed);
    }
    ASSERT_TRUE(rec->waitForExit()) << rec->data();
    EXPECT_EQ(static_cast<std::uint32_t>(rec->exitCode()), static_cast<std::uint32_t>(c.code));
    EXPECT_NE(rec->data().find(c.lastWords), std::string::npos) << rec->data();
    // The entry left with the terminal, so a stop now can neither change the code nor add a report.
    manager_->stop("t");
    manager_->writeStdin("t", "late\r");
    EXPECT_EQ(rec->exits(), 1);
    EXPECT_FALSE(rec->dataAfterExit());
  }
}

// The console is closed when the shell exits; what the shell wrote before must still come out first.
TEST_F(TerminalTest, OutputOfManyReadsArrivesInOrderBeforeTheExit) {
  auto rec = start("t", "\"" + standIn() + "\" --count 3000");
  ASSERT_TRUE(rec->waitForExit());
  EXPECT_EQ(rec->exitCode(), 0);
  // The console passes the screen on with its own control sequences between the lines.
  std::string text = std::regex_replace(rec->data(), std::regex("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\x07]*\x07"), "");
  std::size_t at = 0;
  for (int i = 1; i <= 3000; ++i) {
    std::string line = std::to_string(i) + "\r\n";
    std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "line " << i << " missing after: " << text.substr(at, 200);
    at = found + line.size();
  }
}

TEST_F(TerminalTest, StopEndsTheShellAndWhatItStarted) {
  auto rec = start("t", "");
  auto ready = rec->waitFor(R"(ready \S+ pid (\d+))");
  ASSERT_TRUE(ready) << rec->data();
  auto shell = openProcess((*ready)[1]);
  manager_->writeStdin("t", "child\r");
  auto child = rec->waitFor(R"(sleeper (\d+))");
  ASSERT_TRUE(child) << rec->data();
  auto sleeper = openProcess((*child)[1]);
  ASSERT_TRUE(shell && sleeper);

  manager_->stop("t");
  manager_->stop("t");
  ASSERT_TRUE(rec->waitForExit());
  EXPECT_EQ(rec->exitCode(), -1);
  EXPECT_TRUE(ends(shell));
  EXPECT_TRUE(ends(sleeper));
  EXPECT_EQ(rec->exits(), 1);
}

TEST_F(TerminalTest, EndOfTheStartingContextKillsTheTerminal) {
  auto ctx = base::Context::background()->withCancel();
  auto rec = start("t", "", ctx);
  auto ready = rec->waitFor(R"(ready \S+ pid (\d+))");
  ASSERT_TRUE(ready) << rec->data();
  auto shell = openProcess((*ready)[1]);
  ctx->cancel();
  ASSERT_TRUE(rec->waitForExit());
  EXPECT_EQ(rec->exitCode(), -1);
  EXPECT_TRUE(ends(shell));
}

TEST_F(TerminalTest, ProgramThatCannotStartYieldsOneExitAndNothingElse) {
  for (const std::string& shell : {std::string("kelto-no-such-program.exe"), std::string("\"C:\\no\\such dir\\x.exe\" -a"),
                                   std::string("powershell.exe\0x", 16), std::string("bad-\xFF")}) {
    SCOPED_TRACE(shell);
    auto rec = Recorder::make();
    manager_->start(base::Context::background(), "t", shell, "", rec->callback());
    // Synchronously, before start returns.
    EXPECT_EQ(rec->exits(), 1);
    EXPECT_EQ(rec->exitCode(), -1);
    EXPECT_EQ(rec->data(), "");
    auto opened = openPty(shell);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message().rfind("open terminal: start ", 0), 0u) << opened.error().message();
  }
}

}  // namespace
}  // namespace kelto::terminal
