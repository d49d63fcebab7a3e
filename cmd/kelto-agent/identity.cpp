#include "identity.h"

#include <cstdlib>

#include "base/file.h"
#include "base/log.h"
#include "enroll/enroll.h"
#include "inventory/inventory.h"
#include "pem/pem.h"

namespace kelto::agent {
namespace {

base::Result<StoredIdentity> enrollNow(const base::ContextPtr& ctx, const Config& cfg) {
  std::string host = inventory::hostName();
  auto id = enroll::generateKeyAndCSR(host);
  if (!id) return base::fail(id.error());
  http::Client client = enrollClient(cfg);
  enroll::Request request{cfg.token, id->csrPEM, host, enroll::osName(), enroll::archName()};
  auto result = enroll::enroll(ctx, client, cfg.enrollURL, request);
  if (!result) return base::fail(base::Error::wrap("enroll: ", result.error()));

  if (auto r = base::makeDirs(cfg.stateDir, 0700); !r) return base::fail(r.error());
  const std::pair<const char*, const std::string*> files[] = {
      {"agent.key", &id->keyPEM},
      {"agent.crt", &result->certificate},
      {"ca.crt", &result->ca},
      {"device.id", &result->deviceId},
  };
  for (const auto& [name, content] : files) {
    if (auto r = base::writeFileAtomic(cfg.stateDir + "/" + name, *content, 0600, ".identity-"); !r) {
      return base::fail(r.error());
    }
  }
  base::log::print("kelto-agent: enrolled as device " + result->deviceId);
  return StoredIdentity{result->certificate, id->keyPEM};
}

}  // namespace

base::Result<StoredIdentity> ensureIdentity(const base::ContextPtr& ctx, const Config& cfg) {
  auto cert = base::readFile(cfg.stateDir + "/agent.crt");
  if (cert) {
    auto key = base::readFile(cfg.stateDir + "/agent.key");
    if (!key) return base::fail(base::Error::wrap("cert present but key unreadable: ", key.error()));
    return StoredIdentity{std::move(*cert), std::move(*key)};
  }
  if (cfg.enrollURL.empty() || cfg.token.empty()) {
    return base::fail("no stored identity and no -enroll-url/-token to enroll with");
  }
  return enrollNow(ctx, cfg);
}

http::Client enrollClient(const Config& cfg) {
  if (cfg.gatewayCA.empty()) return http::Client();
  auto pem = base::readFile(cfg.gatewayCA);
  if (!pem) {
    base::log::print("kelto-agent: read gateway CA: " + pem.error().message());
    std::exit(1);
  }
  std::string pool = pem::certificatesIn(*pem);
  if (pool.empty()) {
    base::log::print("kelto-agent: gateway CA is not valid PEM");
    std::exit(1);
  }
  return http::Client(http::ClientOptions{.caPem = std::move(pool)});
}

}  // namespace kelto::agent
