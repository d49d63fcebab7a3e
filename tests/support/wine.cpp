#include "wine.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "child_process.h"

namespace kelto::testing {
namespace {

// The first program of that name on PATH, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

Wine::Wine() {
  const char* build = std::getenv("KELTO_WINDOWS_BUILD");
  if (build == nullptr || *build == '\0') {
    why_ = "KELTO_WINDOWS_BUILD names no Windows build (scripts/test --windows runs these tests)";
    return;
  }
  build_ = std::filesystem::absolute(build);
  prefix_ = build_ / "wineprefix-e2e";
  loader_ = onPath("wine");
  if (loader_.empty()) {
    why_ = "wine is not installed (scripts/setup --windows installs it)";
    return;
  }
  // The watchdog runs as a service of the prefix: on a loaded machine its start can take longer than
  // Wine's 30 s wait for a service to connect. The manager reads the longer wait when it next starts.
  run("reg", {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Control", "/v", "ServicesPipeTimeout", "/t", "REG_DWORD", "/d",
              "120000", "/f"},
      (prefix_.parent_path() / "wine-setup.log").string());
  stopServer();
}

Wine::~Wine() {
  if (available()) stopServer();
}

void Wine::stopServer() const {
  // Ends every process of the prefix, services among them, and waits for it.
  std::string server = onPath("wineserver");
  if (server.empty()) return;
  ChildProcess kill(server, {"-k"}, env(), (prefix_.parent_path() / "wineserver-kill.log").string());
  kill.wait(std::chrono::seconds(60));
}

std::map<std::string, std::string> Wine::env() const {
  // A UTF-8 locale, without which Wine cannot create a file whose name is not ASCII.
  return {{"WINEPREFIX", prefix_.string()},
          {"WINEDEBUG", "-all"},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"LC_ALL", "C.UTF-8"}};
}

std::string Wine::windowsPath(const std::filesystem::path& unixPath) {
  std::string out = "Z:" + std::filesystem::absolute(unixPath).lexically_normal().string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

int Wine::run(const std::string& program, const std::vector<std::string>& args, const std::string& logPath) const {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess child(loader_, all, env(), logPath);
  return child.wait(std::chrono::seconds(60)).value_or(-1);
}

std::vector<pid_t> Wine::processesRunning(const std::string& text) const {
  auto readWhole = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string ours = "WINEPREFIX=" + prefix_.string() + std::string(1, '\0');
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readWhole(entry.path() / "cmdline").find(text) == std::string::npos) continue;
    if (readWhole(entry.path() / "environ").find(ours) == std::string::npos) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace kelto::testing
