// The gateway's side of one agent session for benchmarks: the agent authenticates exactly as with the
// development gateway (its CA, mutual TLS, the challenge checked by the same code), then every frame is
// handed to a callback as it arrives and nothing is kept, so that gigabytes can pass through.
//
// THREAD-SAFETY: send() and awaitAgent() may be called from any thread; the frame callback runs on the
// helper's own io thread, one frame at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "devgw/cert_authority.h"

namespace kelto::testing {

class StreamingGateway {
 public:
  using FrameHandler = std::function<void(std::string_view frame)>;

  // Listens on 127.0.0.1 with a server certificate from ca and accepts one agent.
  StreamingGateway(const devgw::CertAuthority& ca, FrameHandler onFrame);
  ~StreamingGateway();  // drops the connection and joins the io thread
  StreamingGateway(const StreamingGateway&) = delete;
  StreamingGateway& operator=(const StreamingGateway&) = delete;

  // "wss://127.0.0.1:<port>/agent/connect"
  std::string connectUrl() const;
  // True once an agent has authenticated; false at the time-out or when its authentication failed
  // (why() then says what went wrong).
  bool awaitAgent(std::chrono::milliseconds timeout);
  std::string why() const;
  // Queues one text frame, waiting while 32 are queued; false once the session is over or when no room
  // came within a minute.
  bool send(std::string frame);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelto::testing
