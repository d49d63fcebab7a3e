// The soak's connection to the gateway's fleet API: request lines out, event lines in, without ever
// blocking the soak's loop (both directions are buffered and driven by poll).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/unique_fd.h"

namespace kelto::fleet {

class FleetLink {
 public:
  // One attempt; fails with the reason (the gateway may not be listening yet).
  static base::Result<FleetLink> connect(const std::string& socketPath);

  int fd() const { return fd_.get(); }
  bool wantsToWrite() const { return !out_.empty(); }

  void queue(const base::Json& request);
  // Takes what arrived, appending each whole event line; fails when the gateway's side has ended.
  base::Result<void> readEvents(std::vector<base::Json>& events);
  // Writes what it can of the queue; fails when the gateway's side has ended.
  base::Result<void> writeQueued();

 private:
  explicit FleetLink(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::UniqueFd fd_;
  std::string in_;
  std::string out_;
};

}  // namespace kelto::fleet
