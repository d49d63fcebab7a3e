#include "run_watchdog.h"

#include "base/log.h"
#include "control_server.h"
#include "event_loop.h"
#include "event_queue.h"
#include "ipc/channel.h"
#include "proc_manager.h"
#include "self_update.h"
#include "settings.h"
#include "watchdog/release_key.h"
#include "watchdog/stager.h"
#include "watchdog/supervisor.h"

namespace kelto::watchdog {
namespace {

void handleEvent(Supervisor& supervisor, wdupdate::Driver& driver, const WdEvent& event) {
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

}  // namespace

base::Result<void> runWatchdog(const base::ContextPtr& ctx, const RunOptions& options) {
  const Layout& paths = options.paths;
  WdConfig cfg = loadConfig(paths.configFile);
  EventQueue queue(ctx);

  // The socket comes first: a second watchdog beside a running one has to stop here, before it
  // touches the slot state or starts an agent. Clients wait in its backlog until the loop runs.
  auto listener =
      ipc::Listener::listen(options.controlSocket.empty() ? ipc::socketPath() : options.controlSocket);
  if (!listener) return base::fail(listener.error());

  // A revert ends the run here, with the socket bound but never served and no agent started: the
  // restore script stops this unit and starts the good program.
  auto driver = makeSelfUpdateDriver(paths.baseDir);
  const std::string program = executablePath();
  keepSlotACurrent(paths.baseDir, program);
  if (settleSelfUpdate(*driver, runningSlot(paths.baseDir, program)) == BootAction::EndRun) return {};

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
      RestartBackoff(options.restartBackoff),
  };
  if (auto booted = supervisor.boot(); !booted) return booted;

  ControlServer server(*listener, queue, options.control);
  if (auto started = server.start(); !started) return started;

  LoopHandlers handlers;
  handlers.onEvent = [&](const WdEvent& event) { handleEvent(supervisor, *driver, event); };
  handlers.onTick = [&] {
    if (auto r = supervisor.onTick(); !r) base::log::print("watchdog: tick: " + r.error().message());
    driver->tickRevertIfExpired();
  };
  handlers.nextWake = [&] { return supervisor.restartDue(); };
  handlers.onWake = [&] {
    if (auto r = supervisor.onRestartDue(); !r) base::log::print("watchdog: delayed restart: " + r.error().message());
  };
  runEventLoop(ctx, queue, options.tickInterval, handlers);
  return {};
}

}  // namespace kelto::watchdog
