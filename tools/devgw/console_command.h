// The operator console's command language: one command per line, parsed on its own so that a script
// can be checked before the gateway starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelto::devgw {

struct ConsoleCommand {
  // Empty for a line with nothing to do (blank, or a comment starting with #).
  std::string name;
  // job: the command text; term: the shell (may be empty); type: the text; ls: the path;
  // get: remote, local; put: local, remote; resize: cols, rows as written; wait: the seconds as written;
  // screen: the agent, the ICE servers' JSON (empty: none); screen-stop: the session id;
  // screen-signal: the session id, the signal's JSON.
  std::vector<std::string> args;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::chrono::milliseconds wait{0};
};

// Fails with a text that names the command and what is wrong with the line.
base::Result<ConsoleCommand> parseConsoleCommand(std::string_view line);

// One JSON value of any type, refused when it does not parse or nests deeper than the inbound limit.
base::Result<base::Json> parseJsonValue(std::string_view text);

// The command list that "help" prints, one line per command.
std::vector<std::string> consoleHelp();

}  // namespace kelto::devgw
