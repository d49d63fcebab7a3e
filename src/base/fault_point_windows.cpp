#include "base/fault_point.h"

#include <windows.h>

#include <cstdlib>

namespace kelto::base::detail {

void killSelf() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  std::abort();  // not reached: terminating the own process does not return
}

}  // namespace kelto::base::detail
