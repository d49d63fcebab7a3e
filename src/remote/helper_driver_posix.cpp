#include "remote/helper_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "remote/au_stream.h"
#include "remote/capture_loop.h"
#include "remote/launched_helper.h"
#include "remote/manager.h"

namespace kelto::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : def;
}

// The value of name in a /proc/<pid>/environ block, or "".
std::string environValue(const std::string& block, const std::string& name) {
  const std::string prefix = name + "=";
  for (std::size_t at = 0; at < block.size();) {
    std::size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    if (block.compare(at, prefix.size(), prefix) == 0) return block.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return "";
}

// One running helper: its process group, the pipe it writes units to and the pipe it reads input
// from. stop() ends it once; the output pipe stays open for the reader until the helper is dropped.
class Helper final : public LaunchedHelper {
 public:
  Helper(pid_t pid, base::UniqueFd out, std::shared_ptr<base::UniqueFd> in)
      : pid_(pid), out_(std::move(out)), in_(std::move(in)) {}
  ~Helper() { stop(); }

  int out() const override { return out_.get(); }
  std::shared_ptr<base::UniqueFd> in() const override { return in_; }

  // graceful: the helper's output ended, so it is on its way out; give it a moment to say how.
  void stop(bool graceful = false) override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    for (auto deadline = Clock::now() + 1s; graceful && done == 0 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(5ms);
      done = ::waitpid(pid_, &status, WNOHANG);
    }
    if (done == pid_) {
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      char line[96];
      std::snprintf(line, sizeof line, "kelto-agent: capture helper exited (code=0x%x)", code);
      base::log::print(line);
    } else {
      base::log::print("kelto-agent: capture helper stopped while still running");
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    in_.reset();
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  const pid_t pid_;
  base::UniqueFd out_;
  std::shared_ptr<base::UniqueFd> in_;
};

base::Result<std::string> ownProgram() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return base::fail("find own program: readlink /proc/self/exe: " + base::errnoText(errno));
  return std::string(path, static_cast<std::size_t>(n));
}

// Starts this program as "capture-helper" in the graphical session: a session of its own (so it
// outlives nothing it should not and is killed as a group), standard error on /dev/null, a fresh
// environment. Under systemd it also gets a scope of its own, outside the service's control group.
base::Result<std::unique_ptr<Helper>> launchProcessGroupHelper() {
  auto session = activeGraphicalSession();
  if (!session) return base::fail(session.error());
  auto program = ownProgram();
  if (!program) return base::fail(program.error());

  int out[2], in[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::fail("pipe(out): " + base::errnoText(errno));
  base::UniqueFd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(in, O_CLOEXEC) != 0) return base::fail("pipe(in): " + base::errnoText(errno));
  base::UniqueFd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail("pipe(exec report): " + base::errnoText(errno));
  base::UniqueFd reportRead(report[0]), reportWrite(report[1]);
  base::UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return base::fail("open /dev/null: " + base::errnoText(errno));

  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "DISPLAY=" + session->display};
  if (!session->xauthority.empty()) env.push_back("XAUTHORITY=" + session->xauthority);
  if (const char* base = std::getenv("KELTO_BASE_DIR"); base != nullptr && *base != '\0') {
    env.push_back(std::string("KELTO_BASE_DIR=") + base);
  }
  std::vector<std::string> args;
  const std::string systemdRun = "/usr/bin/systemd-run";
  if (std::getenv("INVOCATION_ID") != nullptr && ::access(systemdRun.c_str(), X_OK) == 0) {
    args = {systemdRun, "--scope", "--collect", "--quiet", "--"};
  }
  args.push_back(*program);
  args.push_back("capture-helper");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return base::fail("fork: " + base::errnoText(errno));
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(inRead.get(), 0);
    ::dup2(outWrite.get(), 1);
    ::dup2(devNull.get(), 2);
    ::execve(argv[0], argv.data(), envp.data());
    int err = errno;
    [[maybe_unused]] auto n = ::write(reportWrite.get(), &err, sizeof err);
    ::_exit(127);
  }
  reportWrite.reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == sizeof err) {
    int status;
    ::waitpid(pid, &status, 0);
    return base::fail("exec " + args.front() + ": " + base::errnoText(err));
  }
  return std::make_unique<Helper>(pid, std::move(outRead), std::make_shared<base::UniqueFd>(std::move(inWrite)));
}

}  // namespace

const std::string_view kHelperPathName = "capture helper path";

base::Result<std::unique_ptr<LaunchedHelper>> launchHelper() {
  auto helper = launchProcessGroupHelper();
  if (!helper) return base::fail(helper.error());
  return std::unique_ptr<LaunchedHelper>(std::move(*helper));
}

base::Result<GraphicalSession> activeGraphicalSession() {
  if (std::string display = envOr("KELTO_HELPER_DISPLAY", ""); !display.empty()) {
    return GraphicalSession{display, envOr("KELTO_HELPER_XAUTHORITY", "")};
  }
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr) {
    return base::fail("no active graphical session");
  }
  std::string id = session;
  std::free(session);
  char* display = nullptr;
  if (sd_session_get_display(id.c_str(), &display) < 0 || display == nullptr || *display == '\0') {
    std::free(display);
    return base::fail("no active graphical session (session " + id + " has no X display)");
  }
  GraphicalSession found{display, ""};
  std::free(display);
  // The login manager does not record the X authority file; a process of the session that shows on
  // its display knows it.
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      char* of = nullptr;
      if (sd_pid_get_session(static_cast<pid_t>(pid), &of) < 0 || of == nullptr) continue;
      bool same = id == of;
      std::free(of);
      if (!same) continue;
      auto environ = base::readFile("/proc/" + std::string(e->d_name) + "/environ");
      if (!environ || environValue(*environ, "DISPLAY") != found.display) continue;
      found.xauthority = environValue(*environ, "XAUTHORITY");
      if (!found.xauthority.empty()) break;
    }
    ::closedir(proc);
  }
  return found;
}

bool inServiceSession() {
  const char* display = std::getenv("DISPLAY");
  return display == nullptr || *display == '\0';
}

void prepareHelperStreams(int, std::optional<int>) {}

}  // namespace kelto::remote
