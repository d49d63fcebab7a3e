// The operator console of "kelto-devgw serve": commands typed, piped or scripted drive the most recently
// authenticated agent (jobs, a terminal, files), and each answer is routed to the command that waits
// for it by its job, session or operation id. Frames that no command waits for are left to the log.
//
// THREAD-SAFETY: every public member may be called from any thread; commands run one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devgw/console_routes.h"
#include "devgw/gateway.h"

namespace kelto::devgw {

struct ConsoleOptions {
  // Longest wait for an answer, and for the next piece of a job's output or of a transfer.
  std::chrono::milliseconds answerTimeout{std::chrono::seconds(30)};
  // Writes one line of output; empty: standard output, each line prefixed with "devgw> ".
  ConsolePrinter print;
};

class Console final : public AgentObserver {
 public:
  explicit Console(ConsoleOptions options = {});
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Parses and runs one line to its end; false when it failed, with the reason printed.
  bool execute(std::string_view line);
  // Runs the lines in order once an agent is connected; false when stop() came first.
  bool runScript(const std::vector<std::string>& lines, const std::string& name);
  // True once an agent is connected; false at the timeout or after stop().
  bool awaitAgent(std::chrono::milliseconds timeout);
  // Ends every wait: a running command fails, later ones do not start.
  void stop();

  void agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) override;
  bool takeFrame(const AgentConnection& agent, const std::string& frame) override;
  void agentDisconnected(const AgentConnection& agent) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::devgw
