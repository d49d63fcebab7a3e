#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "svc/signals.h"

namespace kelto::svc {
namespace {

using namespace std::chrono_literals;

// The system ends the process once the handler of a close, log-off or shut-down event returns (or
// after its own time-out); until then the run gets the time to stop, at most this long.
constexpr auto kCloseGrace = 20s;

std::mutex mu;
std::condition_variable released;
std::vector<base::ContextPtr> listening;  // one entry for each StopSignals alive
bool handlerInstalled = false;

bool inSessionZero() {
  DWORD session = 0;
  return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session == 0;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  // Every process of session 0 hears of every user's log-off: for a service, or a program that a
  // service started, it is no reason to stop.
  if (event == CTRL_LOGOFF_EVENT && inSessionZero()) return TRUE;
  std::unique_lock lock(mu);
  if (listening.empty()) return FALSE;  // the system's own handling: the process ends
  std::vector<base::ContextPtr> contexts = listening;
  lock.unlock();
  for (auto& ctx : contexts) ctx->cancel();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  lock.lock();
  released.wait_for(lock, kCloseGrace, [] { return listening.empty(); });
  return TRUE;
}

}  // namespace

StopSignals::StopSignals(base::ContextPtr ctx) : ctx_(std::move(ctx)) {
  std::lock_guard lock(mu);
  listening.push_back(ctx_);
  // Installed once and kept: with nobody listening it hands every event on to the system.
  if (!handlerInstalled) handlerInstalled = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(mu);
    auto at = std::find(listening.begin(), listening.end(), ctx_);
    if (at != listening.end()) listening.erase(at);
  }
  released.notify_all();
}

}  // namespace kelto::svc
