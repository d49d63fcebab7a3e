#include "watchdog/restart_backoff.h"

#include <algorithm>

namespace kelto::watchdog {

void RestartBackoff::started(const std::string& slot, TimePoint at) {
  slots_[slot].startedAt = at;
  if (pending_ && pending_->slot == slot) pending_.reset();
}

RestartBackoff::Duration RestartBackoff::ended(const std::string& slot, TimePoint at) {
  History& h = slots_[slot];
  if (at - h.startedAt >= settings_.resetAfter) h.nextWait = Duration{0};
  Duration wait = h.nextWait;
  h.nextWait = wait == Duration{0} ? settings_.first : std::min(wait * 2, settings_.max);
  if (wait > Duration{0}) pending_ = Pending{slot, at + wait};
  return wait;
}

}  // namespace kelto::watchdog
