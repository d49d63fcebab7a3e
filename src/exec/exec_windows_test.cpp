#include "exec/exec.h"

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/win32.h"

namespace kelto::exec {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDeadline = 60s;

std::wstring testDir() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n)).parent_path().wstring();
}

// The stand-in powershell.exe, built beside the test in stand-in\.
std::wstring standInDir() { return testDir() + L"\\stand-in"; }
std::string standIn() { return base::narrow(standInDir() + L"\\powershell.exe"); }
// The stand-in as the first word of a cmd command.
std::string standInCommand(const std::string& args) { return "\"" + standIn() + "\" " + args; }

std::wstring getEnv(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  std::wstring v(n, L'\0');
  v.resize(::GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// Sets an environment variable of this process (and so of every job) for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    had_ = ::GetEnvironmentVariableW(name, nullptr, 0) != 0;
    old_ = getEnv(name);
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

class ScopedDir {
 public:
  ScopedDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("kelto-exec-test-" + std::to_string(rd()));
    fs::create_directory(path_);
  }
  ~ScopedDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Outcome {
  job::ExitCode code = 0;
  std::optional<base::Error> error;
  std::vector<job::Chunk> chunks;

  std::string text(const std::string& stream) const {
    std::string all;
    for (const auto& c : chunks)
      if (c.stream == stream) all += c.data;
    return all;
  }
  std::string errorText() const { return error ? error->message() : ""; }
};

Outcome runJob(const job::Request& request, base::ContextPtr ctx = nullptr) {
  // A job that hangs fails the test instead of holding it.
  if (!ctx) ctx = base::Context::background()->withTimeout(kDeadline);
  Outcome o;
  std::tie(o.code, o.error) = run(ctx, request, [&](const job::Chunk& c) { o.chunks.push_back(c); });
  return o;
}

// Jobs find the stand-in, and nothing else called powershell.exe, on the search path.
class ExecTest : public ::testing::Test {
 protected:
  ScopedEnv path_{L"PATH", standInDir()};
};

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST_F(ExecTest, PowerShellGetsTheCommandAsOneArgumentUnchanged) {
  ScopedEnv report(L"KELTO_STAND_IN_ARGS", L"1");
  struct Case {
    std::string name;
    std::string command;
    std::string shell = "";
    std::string runAs = "";
  };
  const std::vector<Case> cases = {
      {"plain", "Get-ChildItem"},
      {"empty", ""},
      {"spaces", "Write-Output  two   words "},
      {"tab and newline", "a\tb\nc\r\nd"},
      {"quotes", R"(Write-Output "hi" 'there' "")"},
      {"lone quote", "\""},
      {"backslash before a quote", R"(a\"b)"},
      {"backslashes before a quote", R"(a\\\"b \\" c)"},
      {"trailing backslash", R"(Get-Item C:\Temp\)"},
      {"trailing backslashes with a space", R"(x C:\a b\\)"},
      {"trailing backslash, no space", R"(C:\Temp\)"},
      {"lone backslash", R"(\)"},
      {"backslashes not before a quote", R"(\\server\share\a b)"},
      {"unicode", "Write-Output 'h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80'"},
      {"cmd and PowerShell specials", "a & b | c > d ^ % $x `n ; ( ) { }"},
      {"shell and account are not acted on", "whoami", "cmd.exe", "nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runJob({"j", c.command, c.shell, c.runAs});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.errorText(), "");
    EXPECT_EQ(splitNul(o.text("stdout")),
              (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", c.command}));
  }
}

TEST_F(ExecTest, Outcomes) {
  ScopedEnv variable(L"KELTO_EXEC_TEST", L"from-agent");
  const std::string cwd = base::narrow(fs::current_path().wstring());
  struct Case {
    std::string name;
    std::string command;
    job::ExitCode code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no output", "rem", 0, "", ""},
      {"non-zero status is no error", "exit /b 3", 3, "", ""},
      {"stderr", ">&2 echo oops& exit /b 1", 1, "", "oops\r\n"},
      // UTF-8, a lone continuation byte and bytes of no encoding at all.
      {"bytes pass unchanged", standInCommand("--bytes 68c3a9e282acfffe800a"), 0, "h\xC3\xA9\xE2\x82\xAC\xFF\xFE\x80\n",
       ""},
      {"large output in one write", standInCommand("--write 10000"), 0, std::string(), ""},
      {"status with the top bit set", standInCommand("--exit c0000005"), 0xC0000005, "", ""},
      {"standard input is the null device", "more", 0, "", ""},
      {"environment and directory", "echo %KELTO_EXEC_TEST%& cd", 0, "from-agent\r\n" + cwd + "\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runJob({"j", c.command, "", ""});
    EXPECT_EQ(static_cast<std::uint32_t>(o.code), static_cast<std::uint32_t>(c.code));
    EXPECT_EQ(o.errorText(), "");
    if (c.name == "large output in one write") {
      std::string want(10000, '\0');
      for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>('0' + i % 10);
      EXPECT_EQ(o.text("stdout"), want);
      EXPECT_GT(o.chunks.size(), 2u);
    } else {
      EXPECT_EQ(o.text("stdout"), c.out);
    }
    EXPECT_EQ(o.text("stderr"), c.err);
    for (const auto& chunk : o.chunks) {
      EXPECT_TRUE(chunk.stream == "stdout" || chunk.stream == "stderr") << chunk.stream;
      EXPECT_GT(chunk.data.size(), 0u);
      EXPECT_LE(chunk.data.size(), 4096u);
    }
  }
}

TEST_F(ExecTest, CommandsThatCannotTravelAreRefusedBeforeStarting) {
  const std::string prefix = "fork/exec " + standIn() + ": ";
  for (const std::string& command : {std::string("echo a\0b", 8), std::string("echo \xFF")}) {
    Outcome o = runJob({"j", command, "", ""});
    EXPECT_EQ(o.code, -1);
    EXPECT_EQ(o.errorText().rfind(prefix, 0), 0u) << o.errorText();
    EXPECT_GT(o.errorText().size(), prefix.size()) << "no reason given";
    EXPECT_TRUE(o.chunks.empty());
  }
}

TEST(Exec, MissingPowerShellIsAStartError) {
  ScopedDir empty;
  // A relative entry does not count, even where it would find the program.
  std::error_code ec;
  fs::path oldCwd = fs::current_path();
  fs::current_path(standInDir());
  for (const std::wstring& path : {std::wstring(), empty.path().wstring(), L".;" + empty.path().wstring()}) {
    ScopedEnv env(L"PATH", path);
    Outcome o = runJob({"j", "echo started", "", ""});
    EXPECT_EQ(o.code, -1);
    EXPECT_EQ(o.errorText(), R"(exec: "powershell.exe": executable file not found in %PATH%)");
    EXPECT_TRUE(o.chunks.empty());
  }
  fs::current_path(oldCwd);
}

TEST_F(ExecTest, EndedContextStartsNothing) {
  ScopedDir dir;
  fs::path marker = dir.path() / "started";
  for (auto ctx : {base::Context::background()->withCancel(), base::Context::background()->withTimeout(0s)}) {
    ctx->cancel();
    Outcome o = runJob({"j", "echo x> \"" + base::narrow(marker.wstring()) + "\"", "", ""}, ctx);
    EXPECT_EQ(o.code, -1);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(is(*o.error, *ctx->err()));
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ExecTest, DeadlineEndsJob) {
  Outcome o = runJob({"j", standInCommand("--sleep"), "", ""}, base::Context::background()->withTimeout(500ms));
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(o.errorText(), "context deadline exceeded");
}

DWORD parentOf(DWORD pid) {
  base::UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == pid) return e.th32ParentProcessID;
  }
  return 0;
}

// The process pid and its ancestors up to (not including) this test process, opened so that their
// end can be awaited and their numbers cannot be reused meanwhile.
std::vector<base::UniqueHandle> lineUpTo(DWORD pid) {
  std::vector<base::UniqueHandle> out;
  for (DWORD p = pid; p != 0 && p != ::GetCurrentProcessId() && out.size() < 8; p = parentOf(p)) {
    out.emplace_back(::OpenProcess(SYNCHRONIZE, FALSE, p));
  }
  return out;
}

bool allEnd(const std::vector<base::UniqueHandle>& processes) {
  for (const auto& p : processes) {
    if (::WaitForSingleObject(p.get(), static_cast<DWORD>(std::chrono::milliseconds(kDeadline).count())) !=
        WAIT_OBJECT_0) {
      return false;
    }
  }
  return true;
}

TEST_F(ExecTest, CancelEndsTheWholeTree) {
  struct Case {
    std::string name;
    std::string command;
    std::size_t line;  // processes from the sleeper up to PowerShell that still run when it reports
  };
  const std::vector<Case> cases = {
      // PowerShell, cmd and the sleeper all running.
      {"a tree that runs", standInCommand("--sleep"), 3},
      // PowerShell and cmd gone, the sleeper holding their output pipes.
      {"a grandchild that outlives PowerShell", standInCommand("--orphan"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = base::Context::background()->withCancel();
    std::promise<DWORD> sleeper;
    std::once_flag once;
    std::mutex mu;
    std::string seen;
    auto result = std::async(std::launch::async, [&] {
      return run(ctx, {"j", c.command, "", ""}, [&](const job::Chunk& chunk) {
        std::lock_guard lock(mu);
        seen += chunk.stream + ": " + chunk.data;
        if (chunk.stream == "stdout" && chunk.data.starts_with("pid ")) {
          std::call_once(once, [&] { sleeper.set_value(std::stoul(chunk.data.substr(4))); });
        }
      });
    });
    auto pid = sleeper.get_future();
    ASSERT_EQ(pid.wait_for(kDeadline), std::future_status::ready) << [&] {
      std::lock_guard lock(mu);
      if (result.wait_for(0s) != std::future_status::ready) return "output: " + seen;
      auto [code, error] = result.get();
      return "output: " + seen + "\nended early with " + std::to_string(code) + ": " + (error ? error->message() : "");
    }();
    std::vector<base::UniqueHandle> line;
    if (c.line == 1) {
      // Its parents are on their way out by themselves; only the sleeper is certain to be there.
      line.emplace_back(::OpenProcess(SYNCHRONIZE, FALSE, pid.get()));
    } else {
      line = lineUpTo(pid.get());
    }
    ASSERT_EQ(line.size(), c.line);
    for (const auto& p : line) ASSERT_TRUE(p);
    EXPECT_EQ(::WaitForSingleObject(line.front().get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    ctx->cancel();
    ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready) << "job outlived its cancellation";
    auto [code, error] = result.get();
    EXPECT_EQ(code, -1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "context canceled");
    EXPECT_TRUE(allEnd(line));
  }
}

// Only a cancel ends what a job started; a job that ends by itself leaves running what it started
// in the background, as PowerShell alone would.
TEST_F(ExecTest, BackgroundProcessOutlivesAJobThatEndsByItself) {
  std::wstring tag = std::to_wstring(::GetCurrentProcessId());
  std::wstring goName = L"kelto-exec-test-go-" + tag;
  std::wstring doneName = L"kelto-exec-test-done-" + tag;
  base::UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, goName.c_str()));
  base::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, doneName.c_str()));
  ASSERT_TRUE(go && done);
  Outcome o = runJob({"j", standInCommand("--detach " + base::narrow(goName) + " " + base::narrow(doneName)), "", ""});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.errorText(), "");
  // The job is over; only now may the background process go on and answer.
  ASSERT_TRUE(::SetEvent(go.get()));
  EXPECT_EQ(::WaitForSingleObject(done.get(), static_cast<DWORD>(std::chrono::milliseconds(kDeadline).count())),
            WAIT_OBJECT_0)
      << "the background process did not outlive its job";
}

TEST_F(ExecTest, ParallelJobsKeepTheirOwnOutput) {
  // A job running all along must hold no pipe of the others: each ends while it still runs.
  auto longCtx = base::Context::background()->withCancel();
  auto longJob = std::async(std::launch::async,
                            [&] { return runJob({"long", standInCommand("--sleep"), "", ""}, longCtx); });
  constexpr int kJobs = 16;
  struct Result {
    Outcome outcome;
    bool overlapped = false;
  };
  std::vector<Result> results(kJobs);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kJobs; ++i) {
      threads.emplace_back([i, &r = results[i]] {
        std::atomic<int> inEmit{0};
        std::string n = std::to_string(i);
        auto ctx = base::Context::background()->withTimeout(kDeadline);
        std::tie(r.outcome.code, r.outcome.error) =
            run(ctx, {"j", standInCommand("--lines job-" + n + " 200"), "", ""},
                [&](const job::Chunk& c) {
                  if (inEmit.fetch_add(1) != 0) r.overlapped = true;
                  r.outcome.chunks.push_back(c);
                  inEmit.fetch_sub(1);
                });
      });
    }
  }
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    std::string wantOut;
    std::string wantErr;
    for (int n = 1; n <= 200; ++n) wantOut += "job-" + std::to_string(i) + "-" + std::to_string(n) + "\n";
    wantErr = wantOut;
    EXPECT_EQ(results[i].outcome.code, 0);
    EXPECT_EQ(results[i].outcome.errorText(), "");
    EXPECT_EQ(results[i].outcome.text("stdout"), wantOut);
    EXPECT_EQ(results[i].outcome.text("stderr"), wantErr);
    EXPECT_FALSE(results[i].overlapped);
  }
  longCtx->cancel();
  Outcome longOutcome = longJob.get();
  EXPECT_EQ(longOutcome.errorText(), "context canceled");
}

}  // namespace
}  // namespace kelto::exec
