#include "layout.h"

#include "wdupdate/layout.h"

namespace kelto::watchdog {

Layout layout() {
  // One rule for both programs: the agent's side of the watchdog's update must find the same tree.
  std::string base = wdupdate::defaultBaseDir();
  return Layout{base,
                base + "/identity",
                base + "/bin/slots",
                base + "/state/slots.json",
                base + "/logs",
                base + "/config.json"};
}

}  // namespace kelto::watchdog
