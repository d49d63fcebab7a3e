// The hooks of the watchdog's own A/B self-update into its run: recovery at start, the deadline
// check after every tick, and the commit.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace kelto::watchdog {

enum class RecoveryDecision { Proceed, AwaitCommit, Revert };

class SelfUpdateDriver {
 public:
  virtual ~SelfUpdateDriver() = default;
  virtual base::Result<RecoveryDecision> recover(const std::string& ownSlot) = 0;
  virtual void tickRevertIfExpired() = 0;
  virtual base::Result<void> commit() = 0;
  virtual void launchRestore() = 0;
  virtual void clearFailsafe() = 0;
};

// Until this build can update the watchdog itself: every start proceeds, and a commit fails saying so.
std::unique_ptr<SelfUpdateDriver> makeSelfUpdateDriver();

}  // namespace kelto::watchdog
