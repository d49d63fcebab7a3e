// The operations of the fleet API, one object per request: each turns the request into the frames for
// the agent and the agent's answering frames into one final answer. No I/O; the API sends the frames.
//
// THREAD-SAFETY: none; the API calls each operation under its own lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelto::devgw {

// How a request ended, as the client sees it in "outcome".
enum class FleetOutcome {
  Ok,            // the agent answered and the operation succeeded
  Error,         // the agent answered with an error
  Refused,       // the request itself is wrong (unknown op, missing field); nothing was sent
  Unreachable,   // no such agent is connected, or the frame could not be queued
  Disconnected,  // the agent's session ended before the answer
  Timeout,       // no final answer within the request's time
};
const char* outcomeName(FleetOutcome outcome);

struct FleetResult {
  FleetOutcome outcome = FleetOutcome::Ok;
  std::string error;      // empty for Ok
  base::Json fields = base::Json::object();  // the operation's own answer fields
  // Further final frames the agent sends for this request by design after an error (an upload whose
  // open failed still answers its chunk and its end); they are not duplicates.
  int trailing = 0;
};

struct FleetStep {
  std::vector<std::string> frames;  // to send to the agent, in order
  std::optional<FleetResult> done;
};

class FleetOp {
 public:
  virtual ~FleetOp() = default;
  // The frames that start the operation.
  virtual std::vector<std::string> start() = 0;
  // One frame of the agent's for this request (its id already matched).
  virtual FleetStep onFrame(const base::Json& frame) = 0;
  // The time is up: frames that make the agent stop what it still does for the request.
  virtual std::vector<std::string> abandon() = 0;
};

// Text and bytes kept per answer field; a longer output keeps its end and says so.
inline constexpr std::size_t kFleetOutputLimit = 64 * 1024;
inline constexpr std::size_t kFleetGetDefault = 1024 * 1024;
inline constexpr std::size_t kFleetGetLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kFleetPutLimit = 16 * 1024 * 1024;

// Builds the operation the request names ("op": job, term, ls, get or put) with frameId as the id
// of every frame it sends; fails with the reason the request is refused.
base::Result<std::unique_ptr<FleetOp>> makeFleetOp(const base::Json& request, const std::string& frameId);

// The frame types that end a request of the agent's side: a second one for a request is a duplicate.
bool isFinalFrameType(const std::string& type);
// The key of the request id in an agent's frame of that type; "" for types that answer no request.
const char* requestIdKey(const std::string& type);

}  // namespace kelto::devgw
