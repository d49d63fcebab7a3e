#include "terminal/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "base/quote.h"
#include "terminal/pty.h"

namespace kelto::terminal {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kDeadline = 15s;

template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Everything one terminal reported, in order.
class Recorder {
 public:
  Manager::OutputFn callback() {
    return [self = self_.lock()](const Output& o) { self->add(o); };
  }

  static std::shared_ptr<Recorder> make() {
    auto r = std::make_shared<Recorder>();
    r->self_ = r;
    return r;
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
  int exitCode() {
    std::lock_guard lock(mu_);
    return exitCode_;
  }
  std::vector<Output> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  void add(const Output& o) {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(o);
      if (exits_ > 0) badOrder_ = true;
      if (o.exit) {
        ++exits_;
        exitCode_ = o.exitCode;
      } else {
        data_ += o.data;
      }
    }
    cv_.notify_all();
  }

  std::weak_ptr<Recorder> self_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::vector<Output> reports_;
  int exits_ = 0;
  int exitCode_ = 0;

 public:
  bool badOrder_ = false;  // a report arrived after the exit report
};

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // An orphan may wait as a zombie for a reaper that is not ours.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

pid_t pidAfter(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + "=([0-9]+)"))) return -1;
  return static_cast<pid_t>(std::stoi(m[1]));
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_.emplace(); }

  void TearDown() override {
    // The manager waits for every output task, so afterwards no shell may be left, not even a zombie.
    manager_.reset();
    EXPECT_TRUE(eventually([] {
      siginfo_t info{};
      return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
    })) << "a child process outlived its terminal";
  }

  std::shared_ptr<Recorder> start(const std::string& id, const std::string& shell,
                                  base::ContextPtr ctx = base::Context::background()) {
    auto rec = Recorder::make();
    manager_->start(ctx, id, shell, "", rec->callback());
    return rec;
  }

  // Ends every terminal and every task, so that counts taken afterwards are final.
  void finish() { manager_.reset(); }

  std::optional<Manager> manager_;
};

TEST_F(TerminalTest, TypedInputRunsAndResizeReachesTheShell) {
  auto rec = Recorder::make();
  manager_->start(base::Context::background(), "t", "/bin/sh", "someone-else", rec->callback());

  manager_->writeStdin("t", "echo hello-$((6*7)) term=$TERM uid=$(id -u)\n");
  EXPECT_TRUE(rec->waitForText("hello-42 term=xterm-256color uid=" + std::to_string(::getuid()))) << rec->data();

  manager_->writeStdin("t", "stty size\n");
  EXPECT_TRUE(rec->waitForText("40 80")) << rec->data();

  // Other ids reach nothing and leave this terminal running.
  manager_->writeStdin("other", "exit 3\n");
  manager_->resize("other", 10, 10);
  manager_->stop("other");

  manager_->resize("t", 120, 30);
  manager_->writeStdin("t", "stty size\n");
  EXPECT_TRUE(rec->waitForText("30 120")) << rec->data();
  EXPECT_EQ(rec->exits(), 0);

  for (const auto& r : rec->reports()) {
    EXPECT_EQ(r.stream, "stdout");
    EXPECT_LE(r.data.size(), 4096u);
  }
}

TEST_F(TerminalTest, StopKillsTheShellsProcessGroupWithOneExitReport) {
  // The background child ignores the hangup of the terminal, so only a kill of the group ends it.
  auto rec = start("t", "/bin/sh -c 'trap \"\" HUP; sleep 1000 & echo sh=$$ bg=$!; wait'");
  ASSERT_TRUE(rec->waitForText("bg=")) << rec->data();
  ASSERT_TRUE(rec->waitForText("\n"));
  pid_t shell = pidAfter(rec->data(), "sh");
  pid_t background = pidAfter(rec->data(), "bg");
  ASSERT_GT(shell, 0);
  ASSERT_GT(background, 0);

  manager_->stop("t");
  ASSERT_TRUE(rec->waitForExit());
  EXPECT_EQ(rec->exitCode(), -1);
  EXPECT_TRUE(eventually([&] { return processGone(shell) && processGone(background); }));

  manager_->stop("t");  // the entry is gone: nothing left to act on
  finish();
  EXPECT_EQ(rec->exits(), 1);
  EXPECT_FALSE(rec->badOrder_);
  auto last = rec->reports().back();
  EXPECT_TRUE(last.exit);
  EXPECT_EQ(last.stream, "");
  EXPECT_EQ(last.data, "");
}

TEST_F(TerminalTest, ShellThatExitsByItselfReportsItsOwnCodeAtOnce) {
  struct Case {
    std::string shell;
    std::string typed;
    int code;
  };
  const Case cases[] = {
      {"/bin/sh -c 'exit 7'", "", 7},
      {"/bin/sh", "exit 5\n", 5},
      {"/bin/sh -c 'kill -TERM $$'", "", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell + " typed " + c.typed);
    auto rec = start("t", c.shell);
    if (!c.typed.empty()) manager_->writeStdin("t", c.typed);
    ASSERT_TRUE(rec->waitForExit()) << rec->data();
    EXPECT_EQ(rec->exitCode(), c.code);
    // The entry left with the terminal, so a stop now cannot turn the code into -1 or add a report.
    manager_->stop("t");
    EXPECT_EQ(rec->exits(), 1);
    EXPECT_FALSE(rec->badOrder_);
  }
}

TEST_F(TerminalTest, OutputOfManyReadsArrivesWholeAndInOrderBeforeTheExit) {
  auto rec = start("t", "seq 1 5000");
  ASSERT_TRUE(rec->waitForExit());
  std::string expected;
  for (int i = 1; i <= 5000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(rec->data(), expected);
  EXPECT_EQ(rec->exitCode(), 0);
  auto reports = rec->reports();
  EXPECT_GT(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_LE(r.data.size(), 4096u);
}

TEST_F(TerminalTest, ProgramThatCannotStartYieldsOneExitOfMinusOneAndNoOutput) {
  char dir[] = "/tmp/kelto-terminal-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string notAProgram = std::string(dir) + "/not-a-program";
  std::ofstream(notAProgram) << "just text\n";
  ASSERT_EQ(::chmod(notAProgram.c_str(), 0755), 0);

  struct Case {
    std::string shell;
    std::string error;
  };
  const Case cases[] = {
      {"no-such-program-kelto -x", R"(open terminal: exec: "no-such-program-kelto": executable file not found in $PATH)"},
      {"/nonexistent/prog arg", R"(open terminal: exec: "/nonexistent/prog": no such file or directory)"},
      {dir, std::string("open terminal: exec: \"") + dir + "\": permission denied"},
      {notAProgram, "open terminal: exec \"" + notAProgram + "\": exec format error"},
      {"'unterminated", R"(open terminal: split shell text "'unterminated": unterminated single quote)"},
      {"   ", R"(open terminal: split shell text "   ": no program)"},
      // Cut short at its NUL byte, the program's name would be /bin/sh.
      {std::string("/bin/sh\0-evil", 13),
       "open terminal: split shell text " + base::quote(std::string("/bin/sh\0-evil", 13)) + ": NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    auto opened = openPty(c.shell);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.error);

    auto rec = start("t", c.shell);
    // Reported before start returns, and nothing registered that could report again.
    auto reports = rec->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].exit);
    EXPECT_EQ(reports[0].exitCode, -1);
    EXPECT_EQ(reports[0].data, "");
    EXPECT_EQ(reports[0].stream, "");
    finish();
    EXPECT_EQ(rec->reports().size(), 1u);
    manager_.emplace();
  }
  std::remove(notAProgram.c_str());
  ::rmdir(dir);
}

TEST_F(TerminalTest, ShellTextIsSplitByQuotesWithoutExpansion) {
  auto rec = start("t", R"(/bin/sh -c 'printf "[%s]" "$@"' sh "a b" 'c'"d" e\ f "" "\$HOME" '$HOME' *)");
  ASSERT_TRUE(rec->waitForExit()) << rec->data();
  EXPECT_EQ(rec->data(), "[a b][cd][e f][][$HOME][$HOME][*]");
  EXPECT_EQ(rec->exitCode(), 0);
}

TEST(SplitWordsTest, FollowsShellQuotingRules) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"a  b\tc\n", {"a", "b", "c"}},
      {"''", {""}},
      {"a'' b", {"a", "b"}},
      {R"('a\b "c"')", {R"(a\b "c")"}},
      {R"("a \"b\" \$x \n \\ `")", {R"(a "b" $x \n \ `)"}},
      {R"(a\ b \'c)", {"a b", "'c"}},
      {"x\\\ny", {"xy"}},
      {"\"x\\\ny\"", {"xy"}},
      {"\\\n", {}},
      {"$HOME *.txt ~", {"$HOME", "*.txt", "~"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = splitWords(c.text);
    ASSERT_TRUE(words) << words.error().message();
    EXPECT_EQ(*words, c.words);
  }
}

TEST(SplitWordsTest, RejectsUnfinishedQuotingWithTheReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"sh 'a", R"(split shell text "sh 'a": unterminated single quote)"},
      {R"(sh "a\")", R"(split shell text "sh \"a\\\"": unterminated double quote)"},
      {R"(sh a\)", R"(split shell text "sh a\\": trailing backslash)"},
  };
  for (const auto& c : cases) {
    auto words = splitWords(c.text);
    ASSERT_FALSE(words) << c.text;
    EXPECT_EQ(words.error().message(), c.error);
  }
}

TEST_F(TerminalTest, EndOfTheStartingContextKillsTheTerminal) {
  auto ctx = base::Context::background()->withCancel();
  auto rec = start("t", "/bin/sh", ctx);
  manager_->writeStdin("t", "echo up-$((1+1))\n");
  ASSERT_TRUE(rec->waitForText("up-2")) << rec->data();

  ctx->cancel();
  ASSERT_TRUE(rec->waitForExit());
  EXPECT_EQ(rec->exitCode(), -1);

  // A context that has already ended kills the terminal as soon as it starts.
  auto ended = start("u", "/bin/sh", ctx);
  ASSERT_TRUE(ended->waitForExit());
  EXPECT_EQ(ended->exitCode(), -1);

  finish();
  EXPECT_EQ(rec->exits(), 1);
  EXPECT_EQ(ended->exits(), 1);
}

TEST_F(TerminalTest, EmptyShellTextStartsTheAccountsLoginShell) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string loginShell = pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";

  auto rec = start("t", "");
  manager_->writeStdin("t", "echo default-$((6*7)) $0\n");
  EXPECT_TRUE(rec->waitForText("default-42 " + loginShell)) << rec->data();
  manager_->writeStdin("t", "exit 4\n");
  ASSERT_TRUE(rec->waitForExit());
  EXPECT_EQ(rec->exitCode(), 4);
}

TEST_F(TerminalTest, ReusedIdMovesToTheNewTerminalAndSurvivesTheEarlierOnesEnd) {
  auto firstCtx = base::Context::background()->withCancel();
  auto first = start("same", "/bin/sh", firstCtx);
  auto second = start("same", "/bin/sh");

  manager_->writeStdin("same", "echo second-$((6*7))\n");
  EXPECT_TRUE(second->waitForText("second-42")) << second->data();

  firstCtx->cancel();
  ASSERT_TRUE(first->waitForExit());
  EXPECT_EQ(first->exitCode(), -1);
  EXPECT_THAT(first->data(), Not(HasSubstr("second-42")));

  // The earlier terminal's end must not take the id away from the running one.
  manager_->writeStdin("same", "echo still-$((6*7))\n");
  EXPECT_TRUE(second->waitForText("still-42")) << second->data();
  manager_->stop("same");
  ASSERT_TRUE(second->waitForExit());
  EXPECT_EQ(second->exitCode(), -1);
}

}  // namespace
}  // namespace kelto::terminal
