// The host services that the agent offers over every gateway session, created once per process.
#pragma once

#include "transport/capabilities.h"

namespace kelto::agent {

// Fills the job runner, one terminal manager, one file runner and one remote-desktop manager into
// cfg; they outlive every session and are shared by all of them.
void addHostServices(transport::Config& cfg);

}  // namespace kelto::agent
