#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/log.h"
#include "ipc/channel.h"

namespace kelto::ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto kBusyRetry = 50ms;

base::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string socketPath() {
  const char* env = std::getenv("KELTO_CONTROL_SOCKET");
  return env != nullptr && *env != '\0' ? env : "/run/kelto/watchdog.sock";
}


base::Result<UniqueFd> dial(const base::ContextPtr& ctx, const std::string& path) {
  auto addr = address(path);
  if (!addr) return base::fail(addr.error());
  for (;;) {
    if (auto why = ctx->err()) return base::fail(base::Error::wrap("dial unix " + path + ": ", *why));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return base::fail("dial unix " + path + ": socket: " + base::errnoText(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    int err = errno;
    if (err != EAGAIN) return base::fail("dial unix " + path + ": connect: " + base::errnoText(err));
    ctx->waitFor(kBusyRetry);  // every connection slot of the watchdog is taken
  }
}

base::Result<void> encode(int fd, const Message& message) {
  std::string line = encodeLine(message);
  ssize_t n;
  do {
    n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail("write control message: " + base::errnoText(errno));
  if (static_cast<size_t>(n) != line.size()) return base::fail("write control message: short write");
  return {};
}

base::Result<void> send(const base::ContextPtr& ctx, const Message& message, const std::string& path) {
  auto fd = dial(ctx, path);
  if (!fd) return base::fail(fd.error());
  return encode(fd->get(), message);
}

base::Result<Message> LineReader::decode() {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return decodeLine(line);
    }
    if (eof_) {
      if (buffer_.empty()) return base::fail("EOF");
      std::string line = std::move(buffer_);
      buffer_.clear();
      return decodeLine(line);
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (buffer_.empty()) return base::fail("read control message: " + base::errnoText(errno));
      eof_ = true;
      continue;
    }
    if (n == 0) eof_ = true;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

base::Result<Listener> Listener::listen(const std::string& path) {
  auto addr = address(path);
  if (!addr) return base::fail(addr.error());
  std::string dir = dirOf(path);
  if (auto made = base::makeDirs(dir, 0700); !made) return base::fail(made.error());
  if (dir != "/" && ::chmod(dir.c_str(), 0700) != 0) return base::fail(base::pathError("chmod", dir, errno));
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::fail("listen unix " + path + ": socket: " + base::errnoText(errno));
  mode_t old = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  int err = errno;
  ::umask(old);
  if (bound != 0) return base::fail("listen unix " + path + ": bind: " + base::errnoText(err));
  if (::chmod(path.c_str(), 0600) != 0) return base::fail(base::pathError("chmod", path, errno));
  if (::listen(fd.get(), 16) != 0) return base::fail("listen unix " + path + ": " + base::errnoText(errno));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::fail("listen unix " + path + ": pipe: " + base::errnoText(errno));
  return Listener(std::move(fd), UniqueFd(pipeFds[0]), UniqueFd(pipeFds[1]), path);
}

base::Result<UniqueFd> Listener::accept() {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail("accept on " + path_ + ": " + base::errnoText(errno));
    }
    if (fds[1].revents != 0) return base::fail("accept on " + path_ + ": listener closed");
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return base::fail("accept on " + path_ + ": " + base::errnoText(errno));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
      base::log::print("watchdog: refused a control connection from uid " + std::to_string(cred.uid) + " (pid " +
                       std::to_string(cred.pid) + ")");
      continue;
    }
    return conn;
  }
}

void Listener::close() {
  if (wakeWrite_.get() >= 0) {
    char byte = 1;
    (void)!::write(wakeWrite_.get(), &byte, 1);
  }
}

Listener::~Listener() {
  if (!path_.empty() && fd_.get() >= 0) ::unlink(path_.c_str());
}

}  // namespace kelto::ipc
