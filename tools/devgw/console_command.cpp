#include "devgw/console_command.h"

#include <cmath>
#include <cstdlib>

#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"

namespace kelto::devgw {

namespace {

using base::fail;
using base::str;

// Longest wait a script may ask for; anything longer is a typo rather than a plan.
constexpr double kMaxWaitSeconds = 3600;

struct Usage {
  const char* name;
  const char* synopsis;
  const char* what;
};

constexpr Usage kUsages[] = {
    {"job", "job <command text>", "run a command on the agent and show its output and exit code"},
    {"term", "term [shell]", "open a terminal (the account's shell when none is given)"},
    {"type", "type <text>", "type the text and a line feed into the open terminal"},
    {"resize", "resize <cols> <rows>", "resize the open terminal"},
    {"stop", "stop", "close the open terminal and show its exit code"},
    {"ls", "ls <path>", "list a directory on the agent"},
    {"roots", "roots", "list the agent's file-system roots"},
    {"get", "get <remote path> <local path>", "download a file from the agent"},
    {"put", "put <local path> <remote path>", "upload a file to the agent"},
    {"wait", "wait <seconds>", "pause, e.g. to let a terminal or job run"},
    {"help", "help", "list these commands"},
};

const Usage* findUsage(std::string_view name) {
  for (const Usage& u : kUsages) {
    if (name == u.name) return &u;
  }
  return nullptr;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Words separated by blanks; single or double quotes keep blanks inside a word (for paths).
base::Result<std::vector<std::string>> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (isSpace(text[i])) {
      ++i;
      continue;
    }
    std::string word;
    while (i < text.size() && !isSpace(text[i])) {
      char c = text[i++];
      if (c != '"' && c != '\'') {
        word += c;
        continue;
      }
      std::size_t close = text.find(c, i);
      if (close == std::string_view::npos) return fail(str("unterminated ", c, " quote"));
      word.append(text.substr(i, close - i));
      i = close + 1;
    }
    words.push_back(std::move(word));
  }
  return words;
}

base::Error usageError(const Usage& u, std::string_view problem) {
  return base::Error(str(u.name, ": ", problem, " (usage: ", u.synopsis, ")"));
}

base::Result<std::uint16_t> terminalSize(const Usage& u, const char* what, const std::string& text) {
  std::int64_t value = 0;
  if (!base::parseInt64(text, &value) || value < 1 || value > 65535) {
    return fail(usageError(u, str(what, " must be a whole number from 1 to 65535, got ", base::quote(text))));
  }
  return static_cast<std::uint16_t>(value);
}

base::Result<std::chrono::milliseconds> waitTime(const Usage& u, const std::string& text) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > kMaxWaitSeconds) {
    return fail(usageError(u, str("seconds must be a number from 0 to ", kMaxWaitSeconds, ", got ", base::quote(text))));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

}  // namespace

base::Result<ConsoleCommand> parseConsoleCommand(std::string_view line) {
  line = trim(line);
  ConsoleCommand cmd;
  if (line.empty() || line.front() == '#') return cmd;
  std::size_t blank = 0;
  while (blank < line.size() && !isSpace(line[blank])) ++blank;
  const std::string name(line.substr(0, blank));
  const std::string_view rest = trim(line.substr(blank));
  const Usage* usage = findUsage(name);
  if (usage == nullptr) return fail(str("unknown command ", base::quote(name), " (help lists the commands)"));
  cmd.name = name;

  // Free text is taken as it is: a job's command line keeps its own quotes and pipes.
  if (name == "job" || name == "ls") {
    if (rest.empty()) return fail(usageError(*usage, name == "job" ? "missing command text" : "missing path"));
    cmd.args.emplace_back(rest);
    return cmd;
  }
  if (name == "term" || name == "type") {
    cmd.args.emplace_back(rest);
    return cmd;
  }

  auto words = splitWords(rest);
  if (!words) return fail(usageError(*usage, words.error().message()));
  cmd.args = std::move(*words);
  std::size_t want = 0;
  if (name == "get" || name == "put" || name == "resize") want = 2;
  if (name == "wait") want = 1;
  if (cmd.args.size() < want) return fail(usageError(*usage, "missing arguments"));
  if (cmd.args.size() > want) {
    return fail(usageError(*usage, want == 0 ? "takes no arguments" : "too many arguments"));
  }
  if (name == "resize") {
    auto cols = terminalSize(*usage, "cols", cmd.args[0]);
    if (!cols) return fail(cols.error());
    auto rows = terminalSize(*usage, "rows", cmd.args[1]);
    if (!rows) return fail(rows.error());
    cmd.cols = *cols;
    cmd.rows = *rows;
  }
  if (name == "wait") {
    auto wait = waitTime(*usage, cmd.args[0]);
    if (!wait) return fail(wait.error());
    cmd.wait = *wait;
  }
  for (const std::string& path : cmd.args) {
    if ((name == "get" || name == "put") && path.empty()) return fail(usageError(*usage, "empty path"));
  }
  return cmd;
}

std::vector<std::string> consoleHelp() {
  std::vector<std::string> lines{"commands (they act on the most recently authenticated agent):"};
  for (const Usage& u : kUsages) {
    std::string synopsis = u.synopsis;
    synopsis.resize(std::max<std::size_t>(synopsis.size(), 32), ' ');
    lines.push_back("  " + synopsis + u.what);
  }
  return lines;
}

}  // namespace kelto::devgw
