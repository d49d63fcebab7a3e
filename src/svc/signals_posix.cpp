#include <pthread.h>
#include <signal.h>

#include "base/log.h"
#include "svc/signals.h"

namespace kelto::svc {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

StopSignals::StopSignals(base::ContextPtr ctx) : ctx_(std::move(ctx)) {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // SIGUSR2 is the listener's own wake-up for shutdown; it is blocked with the others.
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  listener_ = std::jthread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0 || sig == SIGUSR2) return;
      ctx_->cancel();
    }
  });
}

StopSignals::~StopSignals() {
  pthread_kill(listener_.native_handle(), SIGUSR2);
}

}  // namespace kelto::svc
