#include "layout.h"

#include <cstdlib>

namespace kelto::watchdog {

Layout layout() {
  const char* env = std::getenv("KELTO_BASE_DIR");
  std::string base = env != nullptr && *env != '\0' ? env : "/var/lib/kelto";
  return Layout{base,
                base + "/identity",
                base + "/bin/slots",
                base + "/state/slots.json",
                base + "/logs",
                base + "/config.json"};
}

}  // namespace kelto::watchdog
