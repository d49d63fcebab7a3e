// What a gateway session can do besides heartbeats: each capability is optional, and the session
// drops the frames of one that is not configured.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"
#include "job/job.h"
#include "terminal/output.h"
#include "transport/frames.h"

namespace kelto::transport {

// Runs one command job, passing each piece of output to the callback as it arrives; returns the
// exit code, or an error beside -1.
using RunJob = std::function<std::pair<job::ExitCode, std::optional<base::Error>>(
    const base::ContextPtr& ctx, const job::Request& request, const std::function<void(const job::Chunk&)>& output)>;

using TerminalOutput = terminal::Output;


class TerminalRunner {
 public:
  virtual ~TerminalRunner() = default;
  virtual void start(const base::ContextPtr& ctx, const std::string& sessionId, const std::string& shell,
                     const std::string& runAs, std::function<void(const TerminalOutput&)> output) = 0;
  virtual void writeStdin(const std::string& sessionId, const std::string& data) = 0;
  virtual void resize(const std::string& sessionId, std::uint16_t cols, std::uint16_t rows) = 0;
  virtual void stop(const std::string& sessionId) = 0;
};

class RemoteRunner {
 public:
  // Sends one signalling message (raw JSON) of a remote session to the viewer.
  using Emit = std::function<void(const std::string& sessionId, const std::string& signalJson)>;
  virtual ~RemoteRunner() = default;
  virtual void start(const base::ContextPtr& ctx, const std::string& sessionId, const std::string& iceServersJson,
                     Emit emit) = 0;
  virtual void signal(const std::string& sessionId, const std::string& signalJson) = 0;
  virtual void stop(const std::string& sessionId) = 0;
};

class FSRunner {
 public:
  // Receives one chunk of a read; an error stops the read.
  using ChunkFn = std::function<std::optional<base::Error>(std::int64_t seq, std::string_view bytes)>;
  virtual ~FSRunner() = default;
  virtual void cancel(const std::string& opId) = 0;
  virtual std::optional<base::Error> closeWrite(const std::string& opId) = 0;
  virtual base::Result<std::vector<Entry>> list(const std::string& path) = 0;
  virtual std::optional<base::Error> openWrite(const std::string& opId, const std::string& path) = 0;
  virtual std::optional<base::Error> read(const std::string& opId, const std::string& path, const ChunkFn& chunk) = 0;
  virtual std::vector<std::string> roots() = 0;
  virtual std::optional<base::Error> writeChunk(const std::string& opId, std::string_view bytes) = 0;
};

using UpdateOffer = std::function<void(const std::string& version, const std::string& url, const std::string& sha256,
                                       const std::string& sig)>;

// The session configuration: identity, settings, capabilities and update callbacks.
struct Config {
  std::string url;
  std::string clientCertPEM;
  std::string clientKeyPEM;
  std::string gatewayCAPEM;
  std::chrono::milliseconds heartbeatInterval{0};  // zero or negative: 10 seconds
  std::function<base::Result<inventory::Metrics>()> collect;  // unset: inventory::collect
  RunJob runJob;
  std::shared_ptr<TerminalRunner> terminal;
  std::shared_ptr<RemoteRunner> remote;
  std::shared_ptr<FSRunner> fs;
  std::string role;
  std::string version;
  std::string watchdogVersion;
  UpdateOffer onUpdate;
  std::function<void()> onCommit;
  UpdateOffer onWatchdogUpdate;
  std::function<void()> onWatchdogCommit;
};

}  // namespace kelto::transport
