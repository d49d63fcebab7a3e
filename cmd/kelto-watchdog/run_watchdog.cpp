#include "run_watchdog.h"

#include <sys/socket.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "event_queue.h"
#include "ipc/channel.h"
#include "process_manager_posix.h"
#include "self_update.h"
#include "settings.h"
#include "watchdog/release_key.h"
#include "watchdog/stager.h"
#include "watchdog/supervisor.h"

namespace kelto::watchdog {
namespace {

void handleEvent(Supervisor& supervisor, SelfUpdateDriver& driver, const WdEvent& event) {
  if (event.kind == WdEvent::Kind::Exit) {
    if (auto r = supervisor.onChildExit(event.slot); !r) {
      base::log::print("watchdog: child exit " + event.slot + ": " + r.error().message());
    }
    return;
  }
  const ipc::Message& m = event.msg;
  if (m.type == ipc::kStageUpdate) {
    if (auto r = supervisor.onUpdateOffer(m.version, m.url, m.sha256, m.sig); !r) {
      base::log::print("watchdog: update offer: " + r.error().message());
    }
  } else if (m.type == ipc::kCommit) {
    if (auto r = supervisor.onCommit(); !r) base::log::print("watchdog: commit: " + r.error().message());
  } else if (m.type == ipc::kWatchdogCommit) {
    if (auto r = driver.commit(); !r) base::log::print("watchdog: self-update commit: " + r.error().message());
  }
}

// The control connections being read, so that a stop can end their reads.
class OpenConnections {
 public:
  void add(int fd) {
    std::lock_guard lock(mu_);
    fds_.insert(fd);
  }
  void remove(int fd) {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
  }
  void shutdownAll() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  std::set<int> fds_;
};

void handleConn(const base::ContextPtr& ctx, ipc::UniqueFd conn, EventQueue& queue, OpenConnections& open) {
  open.add(conn.get());
  ipc::LineReader reader(conn.get());
  while (!ctx->cancelled()) {
    auto message = reader.decode();
    if (!message) break;  // a bad line or the end of the connection closes it quietly
    if (!queue.push(WdEvent{WdEvent::Kind::Msg, "", std::move(*message)})) break;
  }
  open.remove(conn.get());
}

// Accepts control connections until the listener fails; each gets a thread of its own.
void acceptLoop(const base::ContextPtr& ctx, ipc::Listener& listener, EventQueue& queue, OpenConnections& open,
                std::vector<std::jthread>& connThreads, std::mutex& threadsMu) {
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      if (!ctx->cancelled()) base::log::print("watchdog: pipe accept: " + conn.error().message());
      return;
    }
    std::lock_guard lock(threadsMu);
    connThreads.emplace_back([ctx, &queue, &open, fd = std::make_shared<ipc::UniqueFd>(std::move(*conn))] {
      handleConn(ctx, std::move(*fd), queue, open);
    });
  }
}

}  // namespace

base::Result<void> runWatchdog(const base::ContextPtr& ctx, const RunOptions& options) {
  const Layout& paths = options.paths;
  WdConfig cfg = loadConfig(paths.configFile);
  EventQueue queue(ctx);

  auto driver = makeSelfUpdateDriver();
  auto decision = driver->recover(detectWatchdogSlot());
  if (!decision) {
    base::log::print("watchdog: self-update recover: " + decision.error().message());
  } else if (*decision == RecoveryDecision::Revert) {
    base::log::print("watchdog: booted an unproven candidate past its deadline; reverting to good");
    driver->launchRestore();
    return {};
  } else if (*decision == RecoveryDecision::AwaitCommit) {
    base::log::print("watchdog: self-update candidate on probation; awaiting commit");
  } else {
    driver->clearFailsafe();
  }

  auto procs = makeProcManager(paths.slotsDir, paths.logsDir, childEnv(cfg, paths.identityDir),
                               [&queue](const std::string& slot) { queue.push(WdEvent{WdEvent::Kind::Exit, slot, {}}); });
  if (!procs) return base::fail(procs.error());

  http::ClientOptions download = HTTPFetcher::defaultOptions();
  download.timeout = options.downloadTimeout;
  Supervisor supervisor{
      std::make_shared<selfupdate::FileStore>(paths.stateFile),
      *procs,
      std::make_shared<FileStager>(paths.slotsDir, std::make_shared<HTTPFetcher>(ctx, http::Client(download)),
                                   options.releaseKey.empty() ? releasePublicKey() : options.releaseKey),
      std::make_shared<RealClock>(),
      options.probationSecs,
      options.crashThreshold,
  };
  if (auto booted = supervisor.boot(); !booted) return booted;

  auto listener =
      ipc::Listener::listen(options.controlSocket.empty() ? ipc::socketPath() : options.controlSocket);
  if (!listener) return base::fail(listener.error());

  OpenConnections open;
  std::vector<std::jthread> connThreads;
  std::mutex threadsMu;
  std::jthread acceptor([&] { acceptLoop(ctx, *listener, queue, open, connThreads, threadsMu); });

  auto nextTick = std::chrono::steady_clock::now() + options.tickInterval;
  while (!ctx->cancelled()) {
    if (auto event = queue.pop(nextTick)) {
      handleEvent(supervisor, *driver, *event);
      continue;
    }
    if (ctx->cancelled()) break;
    if (std::chrono::steady_clock::now() >= nextTick) {
      if (auto r = supervisor.onTick(); !r) base::log::print("watchdog: tick: " + r.error().message());
      driver->tickRevertIfExpired();
      nextTick += options.tickInterval;
    }
  }

  listener->close();
  acceptor.join();
  open.shutdownAll();
  std::lock_guard lock(threadsMu);
  connThreads.clear();  // joins: every read has just been ended
  return {};
}

}  // namespace kelto::watchdog
