#include "exec/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::exec {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int code = 0;
  std::optional<base::Error> error;
  std::vector<job::Chunk> chunks;

  std::string text(const std::string& stream) const {
    std::string all;
    for (const auto& c : chunks)
      if (c.stream == stream) all += c.data;
    return all;
  }
};

Outcome runJob(const job::Request& request, const base::ContextPtr& ctx = base::Context::background()) {
  Outcome o;
  std::tie(o.code, o.error) = run(ctx, request, [&](const job::Chunk& c) { o.chunks.push_back(c); });
  return o;
}

std::string numberedLines(int count) {
  std::string text;
  char line[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "%09d\n", i);
    text += line;
  }
  return text;
}

TEST(Run, Outcomes) {
  ::setenv("KELTO_EXEC_TEST", "from-agent", 1);
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string name;
    job::Request request;
    int code;
    std::string out;
    std::string err;
    std::string error;  // empty: none
  };
  const std::vector<Case> cases = {
      {"no output", {"j", "true", "", ""}, 0, "", "", ""},
      {"empty command", {"j", "", "", ""}, 0, "", "", ""},
      {"non-zero status is no error", {"j", "exit 3", "", ""}, 3, "", "", ""},
      {"stderr", {"j", "echo oops >&2; exit 1", "", ""}, 1, "", "oops\n", ""},
      {"death by signal", {"j", "echo before; kill -9 $$", "", ""}, 137, "before\n", "", ""},
      {"bytes pass unchanged", {"j", R"(printf '\377\376\200ok\n')", "", ""}, 0, "\xff\xfe\x80ok\n", "", ""},
      // dd hands all 10,000 bytes to the pipe in one write.
      {"large output",
       {"j", R"(awk 'BEGIN { for (i = 0; i < 1000; i++) printf "%09d\n", i }' | dd bs=20000 iflag=fullblock status=none)",
        "", ""},
       0,
       numberedLines(1000), "", ""},
      {"standard input is empty", {"j", "cat", "", ""}, 0, "", "", ""},
      {"environment and directory", {"j", "echo $KELTO_EXEC_TEST; pwd", "", ""}, 0, "from-agent\n" + cwd + "\n", "",
       ""},
      {"shell and account are not acted on", {"j", "echo $0; id -u", "/bin/bash", "nobody"}, 0,
       "/bin/sh\n" + std::to_string(::getuid()) + "\n", "", ""},
      {"NUL in the command", {"j", std::string("echo a\0b", 8), "", ""}, -1, "", "",
       "fork/exec /bin/sh: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runJob(c.request);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.error ? o.error->message() : "", c.error);
    EXPECT_EQ(o.text("stdout"), c.out);
    EXPECT_EQ(o.text("stderr"), c.err);
    for (const auto& chunk : o.chunks) {
      EXPECT_TRUE(chunk.stream == "stdout" || chunk.stream == "stderr") << chunk.stream;
      EXPECT_GT(chunk.data.size(), 0u);
      EXPECT_LE(chunk.data.size(), 4096u);
    }
  }
}

TEST(Run, EndedContextStartsNothing) {
  auto dir = std::filesystem::temp_directory_path() / ("kelto-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "started";
  for (auto ctx : {base::Context::background()->withCancel(), base::Context::background()->withTimeout(0s)}) {
    ctx->cancel();
    Outcome o = runJob({"j", "touch " + marker.string(), "", ""}, ctx);
    EXPECT_EQ(o.code, -1);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(is(*o.error, *ctx->err()));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST(Run, DeadlineEndsJob) {
  Outcome o = runJob({"j", "sleep 300", "", ""}, base::Context::background()->withTimeout(50ms));
  EXPECT_EQ(o.code, -1);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(), "context deadline exceeded");
}

// Orphans of a killed group are reparented to this process, so it reaps them itself instead of
// depending on whatever runs as PID 1.
bool groupGone(pid_t pgid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Run, CancelKillsGroupHoldingThePipes) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::vector<std::string> commands = {
      "echo $$; sleep 300 & echo started; wait",
      "echo $$; (sleep 300 &) ; echo x",
      "echo $$; exec >/dev/null 2>&1; sleep 300",
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    auto ctx = base::Context::background()->withCancel();
    std::promise<pid_t> pgid;
    std::once_flag once;
    auto result = std::async(std::launch::async, [&] {
      return run(ctx, {"j", command, "", ""}, [&](const job::Chunk& c) {
        std::call_once(once, [&] { pgid.set_value(std::stoi(c.data)); });
      });
    });
    auto pgidFuture = pgid.get_future();
    ASSERT_EQ(pgidFuture.wait_for(30s), std::future_status::ready);
    const pid_t group = pgidFuture.get();
    ASSERT_EQ(::kill(-group, 0), 0);

    ctx->cancel();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "job outlived its cancellation";
    auto [code, error] = result.get();
    EXPECT_EQ(code, -1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "context canceled");
    EXPECT_TRUE(groupGone(group));
  }
}

TEST(Run, ParallelJobsKeepTheirOwnOutput) {
  constexpr int kJobs = 100;
  struct Result {
    int code = 0;
    std::optional<base::Error> error;
    std::string out;
    std::string err;
    bool overlapped = false;
  };
  std::vector<Result> results(kJobs);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kJobs; ++i) {
      threads.emplace_back([i, &r = results[i]] {
        std::atomic<int> inEmit{0};
        std::string command = "n=0; while [ $n -lt 200 ]; do echo job-" + std::to_string(i) +
                              "-$n; echo err-" + std::to_string(i) + "-$n >&2; n=$((n+1)); done";
        std::tie(r.code, r.error) = run(base::Context::background(), {"j", command, "", ""}, [&](const job::Chunk& c) {
          if (inEmit.fetch_add(1) != 0) r.overlapped = true;
          (c.stream == "stdout" ? r.out : r.err) += c.data;
          inEmit.fetch_sub(1);
        });
      });
    }
  }
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    std::string wantOut;
    std::string wantErr;
    for (int n = 0; n < 200; ++n) {
      wantOut += "job-" + std::to_string(i) + "-" + std::to_string(n) + "\n";
      wantErr += "err-" + std::to_string(i) + "-" + std::to_string(n) + "\n";
    }
    EXPECT_EQ(results[i].code, 0);
    EXPECT_FALSE(results[i].error);
    EXPECT_EQ(results[i].out, wantOut);
    EXPECT_EQ(results[i].err, wantErr);
    EXPECT_FALSE(results[i].overlapped);
  }
}

}  // namespace
}  // namespace kelto::exec
