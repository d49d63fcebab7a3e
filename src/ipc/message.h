// Control messages from the agent to the watchdog: one JSON object and a line feed each.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::ipc {

inline constexpr const char* kStageUpdate = "stage-update";
inline constexpr const char* kCommit = "commit";
inline constexpr const char* kWatchdogCommit = "watchdog-commit";

struct Message {
  std::string type;
  std::string version;
  std::string url;
  std::string sha256;
  std::string sig;
};

// The message's line: keys type, version, url, sha256, sig (empty ones left out), then "\n".
std::string encodeLine(const Message& message);

// The line without its trailing line-feed and carriage-return bytes.
std::string_view trimNewline(std::string_view line);

// One line to a message. Errors: "ipc: decode: ...", "ipc: message missing type".
base::Result<Message> decodeLine(std::string_view line);

}  // namespace kelto::ipc
