#include "layout.h"

#include <filesystem>

#include "wdupdate/layout.h"

namespace kelto::watchdog {

Layout layout() {
  // One rule for both programs: the agent's side of the watchdog's update must find the same tree.
  std::string base = wdupdate::defaultBaseDir();
  // The system's own separator, so that the paths handed to the agent read as the system writes them.
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  return Layout{base,
                base + sep + "identity",
                base + sep + "bin" + sep + "slots",
                base + sep + "state" + sep + "slots.json",
                base + sep + "logs",
                base + sep + "config.json"};
}

}  // namespace kelto::watchdog
