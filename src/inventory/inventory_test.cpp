#include "inventory/inventory.h"

#include <gtest/gtest.h>

namespace kelto::inventory {

// The host name as the system's own resolver interface gives it; each platform's test file has one.
std::string thisHostname();

namespace {

TEST(InventoryJson, WritesEveryKeyInOrderEvenWhenEmpty) {
  EXPECT_EQ(base::dumpJson(toJson(Metrics{})),
            R"({"cpuPercent":0.0,"memUsedBytes":0,"memTotalBytes":0,"disks":[],"lastUser":"","hostname":""})");

  Metrics m{.cpuPercent = 12.5,
            .memUsedBytes = 3,
            .memTotalBytes = 18446744073709551615u,
            .disks = {{.mount = "/", .freeBytes = 1, .totalBytes = 2}},
            .lastUser = "ana",
            .hostname = "box"};
  EXPECT_EQ(base::dumpJson(toJson(m)),
            R"({"cpuPercent":12.5,"memUsedBytes":3,"memTotalBytes":18446744073709551615,)"
            R"("disks":[{"mount":"/","freeBytes":1,"totalBytes":2}],"lastUser":"ana","hostname":"box"})");
}

TEST(InventoryCollect, ReadsThisMachine) {
  Metrics m = collect();

  EXPECT_EQ(m.hostname, thisHostname());
  EXPECT_GT(m.memTotalBytes, 0u);
  EXPECT_LE(m.memUsedBytes, m.memTotalBytes);
  EXPECT_GE(m.cpuPercent, 0.0);
  EXPECT_LE(m.cpuPercent, 100.0);
  for (const Disk& d : m.disks) {
    EXPECT_FALSE(d.mount.empty());
    EXPECT_LE(d.freeBytes, d.totalBytes) << d.mount;
  }

  base::Json j = toJson(m);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpuPercent", "memUsedBytes", "memTotalBytes", "disks", "lastUser",
                                            "hostname"}));
  EXPECT_TRUE(j["disks"].is_array());
}

}  // namespace
}  // namespace kelto::inventory
