#include "base/log_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelto::base::log::detail {

Output standardError() { return STDERR_FILENO; }

Result<Output> openForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  return fd;
}

void close(Output out) { ::close(static_cast<int>(out)); }

void writeAll(Output out, std::string_view data) {
  int fd = static_cast<int>(out);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm brokenDown(std::time_t time, Clock clock) {
  std::tm tm{};
  if (clock == Clock::Local) {
    localtime_r(&time, &tm);
  } else {
    gmtime_r(&time, &tm);
  }
  return tm;
}

}  // namespace kelto::base::log::detail
