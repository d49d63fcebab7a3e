#include "devgw/console_command.h"

#include <algorithm>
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
    {"screen", "screen <agent> [ice-servers-json]",
     "start a remote-desktop session on the agent of that name; shows its offer and candidates"},
    {"screen-signal", "screen-signal <session id> <json>", "send a signalling message to a remote-desktop session"},
    {"screen-stop", "screen-stop <session id>", "stop a remote-desktop session (a viewer page's too)"},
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

// screen and screen-signal: one word, then JSON text that may hold blanks.
base::Result<void> parseScreenArgs(const Usage& u, std::string_view rest, ConsoleCommand& cmd) {
  std::size_t blank = 0;
  while (blank < rest.size() && !isSpace(rest[blank])) ++blank;
  const std::string word(rest.substr(0, blank));
  const std::string json(trim(rest.substr(blank)));
  const bool screen = std::string_view(u.name) == "screen";
  if (word.empty()) return fail(usageError(u, screen ? "missing agent" : "missing session id"));
  if (!screen && json.empty()) return fail(usageError(u, "missing signal"));
  if (!json.empty()) {
    auto value = parseJsonValue(json);
    if (!value) return fail(usageError(u, value.error().message()));
    if (screen && !value->is_array()) return fail(usageError(u, "the ICE servers must be a JSON array"));
    if (!screen && !value->is_object()) return fail(usageError(u, "the signal must be a JSON object"));
  }
  cmd.args = {word, json};
  return {};
}

}  // namespace

base::Result<base::Json> parseJsonValue(std::string_view text) {
  // The library parses without recursion but frees values recursively: a deep value is never built.
  bool tooDeep = false;
  auto shallow = [&tooDeep](int depth, base::Json::parse_event_t, base::Json&) {
    if (depth > base::kMaxJsonDepth) tooDeep = true;
    return !tooDeep;
  };
  base::Json value = base::Json::parse(text, shallow, false);
  if (tooDeep) return fail(str("invalid JSON: nested deeper than ", base::kMaxJsonDepth, " levels"));
  if (value.is_discarded()) return fail("invalid JSON");
  return value;
}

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
  if (name == "screen" || name == "screen-signal") {
    if (auto parsed = parseScreenArgs(*usage, rest, cmd); !parsed) return fail(parsed.error());
    return cmd;
  }

  auto words = splitWords(rest);
  if (!words) return fail(usageError(*usage, words.error().message()));
  cmd.args = std::move(*words);
  std::size_t want = 0;
  if (name == "get" || name == "put" || name == "resize") want = 2;
  if (name == "wait" || name == "screen-stop") want = 1;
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
  std::size_t width = 0;
  for (const Usage& u : kUsages) width = std::max(width, std::string_view(u.synopsis).size() + 2);
  for (const Usage& u : kUsages) {
    std::string synopsis = u.synopsis;
    synopsis.resize(width, ' ');
    lines.push_back("  " + synopsis + u.what);
  }
  return lines;
}

}  // namespace kelto::devgw
