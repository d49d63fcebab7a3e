// The agent's run modes other than the normal one, chosen by the first argument before any flag is
// parsed: capture-probe, capture-probe-loop, capture-helper and wd-swap.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelto::agent {

// The exit status of the mode that args (those after the program name) select, or nothing when
// they select the normal agent.
std::optional<int> runSpecialMode(const std::vector<std::string>& args);

}  // namespace kelto::agent
