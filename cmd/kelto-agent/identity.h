// The agent's identity: its stored key and certificate, or a first-run enrollment that creates them.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config.h"
#include "http/client.h"

namespace kelto::agent {

struct StoredIdentity {
  std::string certPEM;
  std::string keyPEM;
};

// Loads agent.crt and agent.key from the state directory, or enrolls when agent.crt cannot be read.
base::Result<StoredIdentity> ensureIdentity(const base::ContextPtr& ctx, const Config& cfg);

// The client for enrollment: system roots and the environment's proxy, or only the gateway CA file's
// certificates and no proxy. Ends the process with status 1 when that file is unreadable or holds
// no certificate.
http::Client enrollClient(const Config& cfg);

}  // namespace kelto::agent
