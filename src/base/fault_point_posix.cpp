#include "base/fault_point.h"

#include <signal.h>

#include <cstdlib>

namespace kelto::base::detail {

void killSelf() {
  ::raise(SIGKILL);
  std::abort();  // not reached: SIGKILL cannot be caught or ignored
}

}  // namespace kelto::base::detail
