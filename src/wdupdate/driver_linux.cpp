#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "wdupdate/driver.h"

namespace kelto::wdupdate {

base::Result<std::string> ownProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::fail(base::pathError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) == sizeof buf) return base::fail("readlink /proc/self/exe: path too long");
  std::string path(buf, static_cast<size_t>(n));
  // A program replaced on disk while it runs still starts from its path, which now holds the new build.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace kelto::wdupdate
