#include "run_agent.h"

#include <algorithm>
#include <cstdlib>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "identity.h"
#include "relays.h"
#include "services.h"
#include "transport/gateway_url.h"
#include "transport/session.h"
#include "watchdog/release_key.h"
#include "wdupdate/driver.h"

#ifndef KELTO_AGENT_VERSION
#define KELTO_AGENT_VERSION "1.2.0"
#endif

namespace kelto::agent {

using namespace std::chrono_literals;

namespace {

// The watchdog's self-update behind the session's watchdog-update callback, or nothing when the agent
// cannot find its own program to start as the swap helper. Downloads end with ctx.
transport::UpdateOffer newWatchdogUpdater(const base::ContextPtr& ctx) {
  auto self = wdupdate::ownProgramPath();
  if (!self) {
    base::log::print("kelto-agent: cannot resolve own path for watchdog updates: " + self.error().message());
    return nullptr;
  }
  auto driver = std::make_shared<wdupdate::Driver>(
      wdupdate::driverParts(wdupdate::defaultBaseDir(), watchdog::releasePublicKey(), *self, ctx));
  return [driver](const std::string& version, const std::string& url, const std::string& sha256,
                  const std::string& sig) { driver->onWatchdogUpdate(version, url, sha256, sig); };
}

}  // namespace

void runWithReconnect(const base::ContextPtr& ctx, const transport::Config& sessionCfg,
                      const SessionRunner& runSession) {
  std::chrono::seconds delay = 1s;
  while (!ctx->cancelled()) {
    base::Error why = runSession(ctx, sessionCfg);
    if (ctx->cancelled()) break;
    base::log::print("kelto-agent: session ended (" + why.message() + "); reconnecting in " +
                     base::durationText(delay));
    if (ctx->waitFor(delay)) break;
    delay = std::min<std::chrono::seconds>(delay * 2, 60s);
  }
}

void runAgent(const base::ContextPtr& ctx, const Config& cfg) {
  auto identity = ensureIdentity(ctx, cfg);
  if (!identity) {
    base::log::print("kelto-agent: identity: " + identity.error().message());
    std::exit(1);
  }
  std::string gatewayCA;
  if (!cfg.gatewayCA.empty()) {
    auto pem = base::readFile(cfg.gatewayCA);
    if (!pem) {
      base::log::print("kelto-agent: read gateway CA: " + pem.error().message());
      std::exit(1);
    }
    gatewayCA = std::move(*pem);
  }

  transport::Config session;
  session.url = cfg.gatewayURL;
  session.clientCertPEM = identity->certPEM;
  session.clientKeyPEM = identity->keyPEM;
  session.gatewayCAPEM = gatewayCA;
  session.heartbeatInterval = cfg.heartbeat;
  session.role = env("KELTO_ROLE", "incumbent");
  session.version = KELTO_AGENT_VERSION;
  session.watchdogVersion = env("KELTO_WATCHDOG_VERSION", "");
  addHostServices(session);
  Relays relays = newRelays();
  session.onUpdate = relays.onUpdate;
  session.onCommit = relays.onCommit;
  session.onWatchdogCommit = relays.onWatchdogCommit;
  session.onWatchdogUpdate = newWatchdogUpdater(ctx);

  base::log::print("kelto-agent: connecting to " + cfg.gatewayURL);
  if (auto url = transport::parseGatewayUrl(cfg.gatewayURL); url && !url->tls) {
    base::log::print("kelto-agent: warning: the gateway URL uses ws: the session is neither encrypted nor is the "
                     "gateway's identity checked");
  }
  runWithReconnect(ctx, session, transport::run);
  base::log::print("kelto-agent: shutting down");
}

}  // namespace kelto::agent
