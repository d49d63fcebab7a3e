#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace kelto::base::log {
namespace {

struct Sink {
  std::mutex mu;
  int fd = STDERR_FILENO;
  Clock clock = Clock::Utc;
};

Sink& sink() {
  static Sink s;
  return s;
}

std::string format(std::time_t now, Clock clock) {
  std::tm tm{};
  if (clock == Clock::Local) {
    localtime_r(&now, &tm);
  } else {
    gmtime_r(&now, &tm);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void setClock(Clock clock) {
  std::lock_guard lock(sink().mu);
  sink().clock = clock;
}

Result<void> toFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::lock_guard lock(sink().mu);
  if (sink().fd != STDERR_FILENO) ::close(sink().fd);
  sink().fd = fd;
  return {};
}

void toStderr() {
  std::lock_guard lock(sink().mu);
  if (sink().fd != STDERR_FILENO) ::close(sink().fd);
  sink().fd = STDERR_FILENO;
}

std::string timestamp() {
  Clock clock;
  {
    std::lock_guard lock(sink().mu);
    clock = sink().clock;
  }
  return format(std::time(nullptr), clock);
}

void print(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::lock_guard lock(sink().mu);
  std::string line = format(std::time(nullptr), sink().clock);
  line.append(message).push_back('\n');
  writeAll(sink().fd, line);
}

}  // namespace kelto::base::log
