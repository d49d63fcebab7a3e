#include "devgw/stdin_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace kelto::devgw {

bool StdinLines::usable() {
  struct stat st{};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode)) return true;
  return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

StdinLines::StdinLines() {
  // Sent to the background later, the program gets EIO from its terminal instead of being stopped.
  std::signal(SIGTTIN, SIG_IGN);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = base::Error("make console wake-up pipe: " + base::errnoText(errno));
    wake_[0] = wake_[1] = -1;
  }
}

StdinLines::~StdinLines() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void StdinLines::stop() {
  if (wake_[1] >= 0) {
    char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }
}

std::optional<std::string> StdinLines::next() {
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (eof_ || error_) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, std::string());
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error_ = base::Error("poll standard input: " + base::errnoText(errno));
      continue;
    }
    if (fds[1].revents != 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = base::Error("read standard input: " + base::errnoText(errno));
      continue;
    }
    if (n == 0) eof_ = true;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kelto::devgw
