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
#include "base/quote.h"
#include "install.h"
#include "settings.h"

namespace kelto::watchdog {

const char* const kServiceName = "kelto-watchdog";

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

// The program as the one word of ExecStart=, or nothing when systemd could not start it from that
// path at all: it refuses a program path holding a backslash, a quote or a control character, whatever
// the escaping. Specifiers are resolved in the program path too, so '%' is doubled; variables are not
// expanded there, but they are in the argv[0] made from the same word, so a '$' turns expansion off
// with the ':' prefix (doubling it would name another file). Blanks need quotes.
std::optional<std::string> execStartWord(const std::string& path) {
  std::string word;
  bool blanks = false;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"' || c == '\'' || byte < 0x20 || byte == 0x7f) return std::nullopt;
    if (c == ' ') blanks = true;
    word += c;
    if (c == '%') word += '%';
  }
  if (blanks) word = '"' + word + '"';
  if (path.find('$') != std::string::npos) word = ':' + word;
  return word;
}

}  // namespace

void mustInstall() {
  std::string program = executablePath();
  if (program.empty()) failWith("executable path: " + base::errnoText(errno));
  std::string path = unitPath();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) failWith(std::string("service ") + kServiceName + " already installed");
  auto execStart = execStartWord(program);
  if (!execStart) {
    failWith("create service: systemd cannot start a program whose path holds a backslash, a quote or a control "
             "character: " + base::quote(program));
  }

  std::string unit =
      "# Supervises and safely updates the Kelto agent.\n"
      "[Unit]\n"
      "Description=Kelto Watchdog\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" + *execStart + "\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "# A stop signals the watchdog alone, so that it stops its agents itself; whatever is left\n"
      "# then, and everything after a crash, is killed with the whole control group: the agents and\n"
      "# all they started. Helpers that must outlive the watchdog run as transient units of their own.\n"
      "KillMode=mixed\n"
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
