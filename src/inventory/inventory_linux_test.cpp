#include "inventory/inventory_linux.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace kelto::inventory {

std::string thisHostname() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) ADD_FAILURE() << "gethostname failed";
  return name.data();
}

}  // namespace kelto::inventory

namespace kelto::inventory::detail {
namespace {

namespace fs = std::filesystem;

TEST(InventoryProcStat, BusyShareOverTheSample) {
  // guest (50) is already counted in user, so it must not inflate the total; cpu0 is not the aggregate.
  auto before = parseProcStat("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 1 1 1 1 1 1 1 0 0\nintr 5\n");
  auto after = parseProcStat("cpu  250 0 150 850 150 0 0 0 50 0\ncpu0 9 9 9 9 9 9 9 9 0 0\nintr 9\n");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->total, 1000u);
  EXPECT_EQ(before->idle, 800u);
  EXPECT_DOUBLE_EQ(cpuPercent(*before, *after), 50.0);
}

TEST(InventoryProcStat, EdgeCases) {
  EXPECT_FALSE(parseProcStat(""));
  EXPECT_FALSE(parseProcStat("cpu0 1 2 3 4 5\n"));
  EXPECT_FALSE(parseProcStat("cpu  1 2 x 4 5\n"));

  struct Case {
    const char* name;
    CpuTimes before, after;
    double want;
  } cases[] = {
      {"no time passed", {100, 1000}, {100, 1000}, 0},
      {"counters went back", {100, 1000}, {100, 900}, 0},
      {"all idle", {100, 1000}, {200, 1100}, 0},
      {"fully busy", {100, 1000}, {100, 1100}, 100},
      {"iowait stepped back", {100, 1000}, {90, 1100}, 100},
      {"one third", {0, 0}, {200, 300}, 100.0 / 3},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(cpuPercent(c.before, c.after), c.want) << c.name;
}

TEST(InventoryMeminfo, UsedIsTotalLessAvailable) {
  auto m = parseMeminfo("MemTotal:       16000 kB\nMemFree:         1000 kB\nMemAvailable:    4000 kB\n");
  EXPECT_EQ(m.totalBytes, 16000u * 1024);
  EXPECT_EQ(m.usedBytes, 12000u * 1024);

  m = parseMeminfo("MemTotal: 1000 kB\nMemAvailable: 2000 kB\n");
  EXPECT_EQ(m.usedBytes, 0u) << "available above total must not wrap";
  m = parseMeminfo("MemTotal: 1000 kB\n");
  EXPECT_EQ(m.totalBytes, 1024000u);
  EXPECT_EQ(m.usedBytes, 0u);
  m = parseMeminfo("MemAvailable: 1000 kB\n");
  EXPECT_EQ(m.totalBytes, 0u);
  EXPECT_EQ(m.usedBytes, 0u);
}

// A small /sys/class/block: entries are links into a device tree where partitions sit inside their
// disk's directory, as the kernel lays it out.
class FakeSysBlock {
 public:
  FakeSysBlock() {
    std::string pattern = (fs::temp_directory_path() / "kelto-sysblock-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "class/block");
  }
  ~FakeSysBlock() { fs::remove_all(root_); }

  void disk(const std::string& name, const char* removable) {
    fs::create_directories(root_ / "devices" / name);
    std::ofstream(root_ / "devices" / name / "removable") << removable << "\n";
    fs::create_directory_symlink(root_ / "devices" / name, root_ / "class/block" / name);
  }
  void partition(const std::string& diskName, const std::string& name) {
    fs::path dir = root_ / "devices" / diskName / name;
    fs::create_directories(dir);
    std::ofstream(dir / "partition") << "1\n";
    fs::create_directory_symlink(dir, root_ / "class/block" / name);
  }
  std::string blockDir() const { return (root_ / "class/block").string(); }

 private:
  fs::path root_;
};

TEST(InventoryMounts, KeepsFirstMountOfEachFixedBlockDevice) {
  const char* table =
      "proc /proc proc rw,nosuid 0 0\n"
      "tmpfs /run tmpfs rw,nosuid 0 0\n"
      "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
      "/dev/kt-sda1 / ext4 rw,relatime 0 0\n"
      "/dev/kt-sda2 /srv/my\\040data ext4 rw 0 0\n"
      "/dev/kt-sdb1 /media/usb vfat rw 0 0\n"
      "/dev/kt-sda1 /mnt/bind ext4 rw 0 0\n"
      "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
      "/dev/kt-nvme0n1 /data xfs rw 0 0\n"
      "/dev/kt-gone /old ext4 rw 0 0\n";

  auto mounts = parseMounts(table);
  ASSERT_EQ(mounts.size(), 10u);
  EXPECT_EQ(mounts[4].source, "/dev/kt-sda2");
  EXPECT_EQ(mounts[4].mountPoint, "/srv/my data");
  EXPECT_EQ(mounts[4].fsType, "ext4");

  FakeSysBlock sys;
  sys.disk("kt-sda", "0");
  sys.partition("kt-sda", "kt-sda1");
  sys.partition("kt-sda", "kt-sda2");
  sys.disk("kt-sdb", "1");
  sys.partition("kt-sdb", "kt-sdb1");
  sys.disk("kt-nvme0n1", "0");
  sys.disk("loop0", "0");

  std::vector<std::string> kept;
  for (const auto& m : fixedMounts(mounts, sys.blockDir())) kept.push_back(m.mountPoint);
  EXPECT_EQ(kept, (std::vector<std::string>{"/", "/srv/my data", "/data"}));
}

}  // namespace
}  // namespace kelto::inventory::detail
