#include "inventory/inventory.h"

namespace kelto::inventory {

base::Json toJson(const Metrics& metrics) {
  base::Json disks = base::Json::array();
  for (const Disk& d : metrics.disks) {
    disks.push_back(base::Json{{"mount", d.mount}, {"freeBytes", d.freeBytes}, {"totalBytes", d.totalBytes}});
  }
  return base::Json{
      {"cpuPercent", metrics.cpuPercent},   {"memUsedBytes", metrics.memUsedBytes},
      {"memTotalBytes", metrics.memTotalBytes}, {"disks", std::move(disks)},
      {"lastUser", metrics.lastUser},       {"hostname", metrics.hostname},
  };
}

}  // namespace kelto::inventory
