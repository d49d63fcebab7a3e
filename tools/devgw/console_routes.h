// Where the console's answers go: each command waits on a route keyed by the id it sent, and the
// gateway's io thread delivers the agent's frames to it. Internal to the console.
//
// THREAD-SAFETY: every member may be called from any thread; deliver() and end() come from the
// gateway's io thread or a stopping console, the waits from the command's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelto::devgw {

// The text under key in a frame, or "" when it is missing or no text.
std::string jsonText(const base::Json& frame, const char* key);

// Writes one line of console output.
using ConsolePrinter = std::function<void(const std::string& line)>;

// Cuts output into whole lines for printing; a line's carriage returns are dropped and other control
// characters except tab are shown as escapes, so terminal output cannot garble the log.
class LineBuffer {
 public:
  std::vector<std::string> add(std::string_view data);
  // The unfinished last line, if any.
  std::optional<std::string> flush();

 private:
  std::string partial_;
};

class Route {
 public:
  virtual ~Route() = default;
  virtual void deliver(const base::Json& frame) = 0;
  // No more frames will come (the agent left, the console stops); why says which.
  virtual void end(const std::string& why) = 0;
};

// The answers to one command, in arrival order.
class Mailbox final : public Route {
 public:
  void deliver(const base::Json& frame) override;
  void end(const std::string& why) override;
  // The next frame; fails with the reason the route ended, or "no answer within <timeout>".
  base::Result<base::Json> next(std::chrono::milliseconds timeout);
  bool hasFrame() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<base::Json> frames_;
  std::optional<std::string> ended_;
};

// An open terminal: prints its output as it arrives, whoever is waiting, and lets commands wait until
// it has answered what they typed.
class TerminalView final : public Route {
 public:
  TerminalView(std::string sessionId, ConsolePrinter print);
  void deliver(const base::Json& frame) override;
  void end(const std::string& why) override;

  const std::string& sessionId() const { return sessionId_; }
  // How many pieces of output have arrived so far.
  std::uint64_t outputs() const;
  // Waits for output after the first `before` pieces, then until the output has paused; fails when
  // none comes within timeout or the route ends first. An exit counts as an answer.
  base::Result<void> awaitAnswer(std::uint64_t before, std::chrono::milliseconds timeout);
  // The exit code once term_exit arrived; fails at the timeout or when the route ended without one.
  base::Result<std::int64_t> awaitExit(std::chrono::milliseconds timeout);

 private:
  void printLines(const std::vector<std::string>& lines, const char* mark);
  void flushLocked();

  const std::string sessionId_;
  const ConsolePrinter print_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  LineBuffer out_;
  std::uint64_t outputs_ = 0;
  std::optional<std::int64_t> exitCode_;
  std::optional<std::string> ended_;
};

// A remote-desktop session the console started: prints what the agent signals (the offer and each
// candidate, shortened to one line) and lets the command wait for the offer.
class ScreenView final : public Route {
 public:
  ScreenView(std::string sessionId, ConsolePrinter print);
  void deliver(const base::Json& frame) override;
  void end(const std::string& why) override;

  // Succeeds once the offer has arrived; fails at the timeout or when the route ends first.
  base::Result<void> awaitOffer(std::chrono::milliseconds timeout);

 private:
  const std::string sessionId_;
  const ConsolePrinter print_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool offered_ = false;
  std::optional<std::string> ended_;
};

// One line about an SDP: its size and each media section's m= line.
std::string describeSdp(std::string_view sdp);

}  // namespace kelto::devgw
