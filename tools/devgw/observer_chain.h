// Several observers of one gateway as one: each is told of every session coming and going, and a
// frame goes to the first that takes it.
//
// THREAD-SAFETY: as AgentObserver; the list is fixed at construction.
#pragma once

#include <memory>
#include <vector>

#include "devgw/gateway.h"

namespace kelto::devgw {

class ObserverChain final : public AgentObserver {
 public:
  explicit ObserverChain(std::vector<std::shared_ptr<AgentObserver>> observers) : observers_(std::move(observers)) {}

  void agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) override {
    for (const auto& o : observers_) o->agentAuthenticated(agent);
  }
  bool takeFrame(const AgentConnection& agent, const std::string& frame) override {
    for (const auto& o : observers_) {
      if (o->takeFrame(agent, frame)) return true;
    }
    return false;
  }
  void agentDisconnected(const AgentConnection& agent) override {
    for (const auto& o : observers_) o->agentDisconnected(agent);
  }

 private:
  std::vector<std::shared_ptr<AgentObserver>> observers_;
};

}  // namespace kelto::devgw
