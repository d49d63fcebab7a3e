// The fleet API of "kelto-devgw serve -fleet-socket PATH": a local program (the fleet soak) asks for
// operations on many agents at once and learns every answer, over a Unix socket that only the
// gateway's user may open. One JSON object per line each way.
//
// Requests: {"id":"r1","agent":"<device id>","op":"job","command":"echo hi"}, with the op's fields:
//   job: command;  term: input, expect, shell (optional): opens a terminal, types input and a line
//   feed, stops it once its output shows expect;  ls: path;  get: path, maxBytes (optional);
//   put: path, data (base64).  "timeoutMs" (optional, default 60000) bounds the wait for the answer.
// An agent is named by the device id it enrolled under here, else by its certificate's SHA-256.
// Every request gets exactly one {"event":"answer","id":...,"agent":...,"op":...,"outcome":...,
// "ms":...} with "error" when it failed and the op's fields (exitCode, stdout, stderr, output,
// entries, size, data); outcome is one of ok, error, refused, unreachable, disconnected, timeout.
// Besides: {"event":"hello","agents":N} first, {"event":"up","agent":...,"at":<unix ms>} for every
// authenticated session (the ones already up right after hello), {"event":"down",...}, a "late" event
// for an agent's frame that answers a request already answered (with the type and the earlier
// outcome), a "stray" one for a frame with a fleet id this gateway never issued, and an "error" event
// for a line that is no request.
//
// THREAD-SAFETY: the observer members are called on the gateway's io thread; start() and stop()
// belong to the owner's thread. Sockets are served on a thread of the API's own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "devgw/gateway.h"

namespace kelto::devgw {

struct FleetApiOptions {
  std::string socketPath;
  std::string dataDir;  // the gateway's, whose device registry names the agents
  std::chrono::milliseconds defaultTimeout{std::chrono::seconds(60)};
};

class FleetApi final : public AgentObserver {
 public:
  explicit FleetApi(FleetApiOptions options);
  ~FleetApi() override;  // stops
  FleetApi(const FleetApi&) = delete;
  FleetApi& operator=(const FleetApi&) = delete;

  // Binds the socket (replacing one that nobody listens on any more) and starts serving it.
  base::Result<void> start();
  // Closes the socket and every client, removes the socket file and joins the thread. Idempotent.
  void stop();

  void agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) override;
  bool takeFrame(const AgentConnection& agent, const std::string& frame) override;
  void agentDisconnected(const AgentConnection& agent) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::devgw
