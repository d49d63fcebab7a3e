#include "self_update.h"

namespace kelto::watchdog {
namespace {

class NoSelfUpdate : public SelfUpdateDriver {
 public:
  base::Result<RecoveryDecision> recover(const std::string&) override { return RecoveryDecision::Proceed; }
  void tickRevertIfExpired() override {}
  base::Result<void> commit() override {
    return base::fail("this watchdog build cannot update itself, so there is no candidate watchdog to commit");
  }
  void launchRestore() override {}
  void clearFailsafe() override {}
};

}  // namespace

std::unique_ptr<SelfUpdateDriver> makeSelfUpdateDriver() { return std::make_unique<NoSelfUpdate>(); }

}  // namespace kelto::watchdog
