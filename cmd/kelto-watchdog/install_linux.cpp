// The unit directory (KELTO_UNIT_DIR, else /etc/systemd/system) and the systemctl program
// (KELTO_SYSTEMCTL, else systemctl) can be pointed elsewhere, which the tests do.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "install.h"
#include "settings.h"

namespace kelto::watchdog {
namespace {

std::string unitDir() {
  const char* env = std::getenv("KELTO_UNIT_DIR");
  return env != nullptr && *env != '\0' ? env : "/etc/systemd/system";
}

std::string unitPath() { return unitDir() + "/" + kServiceName + ".service"; }

[[noreturn]] void failWith(const std::string& line) {
  base::log::print(line);
  std::exit(1);
}

// Runs systemctl with args and waits for it; an error names the command.
std::optional<std::string> systemctl(const std::vector<std::string>& args) {
  const char* env = std::getenv("KELTO_SYSTEMCTL");
  std::string program = env != nullptr && *env != '\0' ? env : "systemctl";
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string command;
  for (const auto& w : words) command += (command.empty() ? "" : " ") + w;

  pid_t pid = ::fork();
  if (pid < 0) return command + ": " + base::errnoText(errno);
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return command + ": exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// ExecStart takes the path as one word; quoted only when it holds blanks.
std::string execWord(const std::string& path) {
  if (path.find_first_of(" \t") == std::string::npos) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

void mustInstall() {
  std::string program = executablePath();
  if (program.empty()) failWith("executable path: " + base::errnoText(errno));
  std::string path = unitPath();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) failWith(std::string("service ") + kServiceName + " already installed");

  std::string unit =
      "# Supervises and safely updates the Kelto agent.\n"
      "[Unit]\n"
      "Description=Kelto Watchdog\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" + execWord(program) + "\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "# The agents die with the watchdog by their death signal; helpers that broke away live on.\n"
      "KillMode=process\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  if (auto made = base::makeDirs(unitDir(), 0755); !made) failWith("create service: " + made.error().message());
  if (auto written = base::writeFileAtomic(path, unit, 0644, ".kelto-unit-"); !written) {
    failWith("create service: " + written.error().message());
  }
  for (const auto& args : {std::vector<std::string>{"daemon-reload"}, {"enable", std::string(kServiceName) + ".service"}}) {
    if (auto failed = systemctl(args)) {
      ::unlink(path.c_str());
      failWith("create service: " + *failed);
    }
  }
  base::log::print(std::string("installed ") + kServiceName);
  std::exit(0);
}

void mustUninstall() {
  std::string path = unitPath();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) failWith("open service: " + base::pathError("stat", path, errno).message());
  if (auto failed = systemctl({"disable", std::string(kServiceName) + ".service"})) failWith("delete service: " + *failed);
  if (::unlink(path.c_str()) != 0) failWith("delete service: " + base::pathError("remove", path, errno).message());
  if (auto failed = systemctl({"daemon-reload"})) failWith("delete service: " + *failed);
  base::log::print(std::string("uninstalled ") + kServiceName);
  std::exit(0);
}

}  // namespace kelto::watchdog
