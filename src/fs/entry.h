// One directory entry as the file runner lists it.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::fs {

struct Entry {
  std::string name;
  std::int64_t size = 0;
  std::int64_t modUnix = 0;  // last write, whole seconds since 1970-01-01 UTC
  bool dir = false;
  std::string mode;  // e.g. "drwxr-xr-x", "-rw-r--r--"
};

}  // namespace kelto::fs
