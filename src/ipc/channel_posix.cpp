#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "ipc/channel.h"

namespace kelto::ipc {

namespace {

using namespace std::chrono_literals;

constexpr auto kBusyRetry = 50ms;
constexpr auto kAcceptRetry = 100ms;

base::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The socket's directory: made owner-only when this listener creates it. One that exists already
// keeps its mode, since it may hold other people's files (/tmp) and the socket's own mode and the
// peer check guard the socket anyway.
base::Result<void> prepareDirectory(const std::string& dir) {
  if (dir == "/") return {};
  if (auto parents = base::makeDirs(base::dirOf(dir), 0755); !parents) return parents;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken more than group and other bits; the owner needs all three.
    if (::chmod(dir.c_str(), 0700) != 0) return base::fail(base::pathError("chmod", dir, errno));
    return {};
  }
  if (errno != EEXIST) return base::fail(base::pathError("mkdir", dir, errno));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return base::fail(base::pathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(base::pathError("mkdir", dir, ENOTDIR));
  return {};
}

// Clears the way for a new socket at path: nothing there, or a socket that nobody answers on (left by
// a process that has ended), which is removed. A live socket or any other file stays untouched.
base::Result<void> clearStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(base::pathError("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return base::fail("listen unix " + path + ": a file that is not a socket is in the way");
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return base::fail("listen unix " + path + ": socket: " + base::errnoText(errno));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return base::fail("listen unix " + path + ": another process is listening on it");
  }
  if (errno != ECONNREFUSED) {
    return base::fail("listen unix " + path + ": probe the socket in the way: " + base::errnoText(errno));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::pathError("remove stale socket", path, errno));
  }
  return {};
}

}  // namespace

struct Listener::State {
  struct FileId {
    unsigned long long dev = 0, ino = 0;
  };
  UniqueFd fd;
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  FileId id;
};

Listener::Listener(std::string path, std::unique_ptr<State> state) : path_(std::move(path)), state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;

std::string socketPath() {
  const char* env = std::getenv("KELTO_CONTROL_SOCKET");
  return env != nullptr && *env != '\0' ? env : "/run/kelto/watchdog.sock";
}


base::Result<Connection> dial(const base::ContextPtr& ctx, const std::string& path) {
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

std::optional<Peer> peerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return Peer{cred.uid, cred.pid};
}

base::Result<void> send(const base::ContextPtr& ctx, const Message& message, const std::string& path) {
  auto fd = dial(ctx, path);
  if (!fd) return base::fail(fd.error());
  return encode(fd->get(), message);
}

void shutdownConnection(int fd) { ::shutdown(fd, SHUT_RDWR); }

base::Result<size_t> LineReader::readSome(char* into, size_t room) {
  for (;;) {
    if (limits_.idleTimeout.count() > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      // Capped to what poll takes: a longer time-out cast to int could turn negative, which waits for ever.
      auto waitMs = std::min<std::chrono::milliseconds::rep>(limits_.idleTimeout.count(), INT_MAX);
      int ready = ::poll(&pfd, 1, static_cast<int>(waitMs));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return base::fail("read control message: poll: " + base::errnoText(errno));
      if (ready == 0) {
        return base::fail(base::Error::wrap("", ErrIdle, " for " + base::durationText(limits_.idleTimeout)));
      }
    }
    ssize_t n = ::read(fd_, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail("read control message: " + base::errnoText(errno));
    return static_cast<size_t>(n);
  }
}

base::Result<Listener> Listener::listen(const std::string& path) {
  auto addr = address(path);
  if (!addr) return base::fail(addr.error());
  if (auto dir = prepareDirectory(base::dirOf(path)); !dir) return base::fail(dir.error());
  if (auto cleared = clearStaleSocket(path, *addr); !cleared) return base::fail(cleared.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::fail("listen unix " + path + ": socket: " + base::errnoText(errno));
  mode_t old = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  int err = errno;
  ::umask(old);
  if (bound != 0) return base::fail("listen unix " + path + ": bind: " + base::errnoText(err));
  // From here on the file is ours, and removed again on every way out.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::pathError("lstat", path, errno));
  auto state = std::make_unique<State>();
  state->fd = std::move(fd);
  state->id = State::FileId{st.st_dev, st.st_ino};
  Listener listener(path, std::move(state));
  State& s = *listener.state_;
  if (::chmod(path.c_str(), 0600) != 0) return base::fail(base::pathError("chmod", path, errno));
  if (::listen(s.fd.get(), 16) != 0) return base::fail("listen unix " + path + ": " + base::errnoText(errno));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::fail("listen unix " + path + ": pipe: " + base::errnoText(errno));
  s.wakeRead = UniqueFd(pipeFds[0]);
  s.wakeWrite = UniqueFd(pipeFds[1]);
  return listener;
}

base::Result<Connection> Listener::accept() {
  State& s = *state_;
  bool starved = false;
  for (;;) {
    pollfd fds[2] = {{s.fd.get(), POLLIN, 0}, {s.wakeRead.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail("accept on " + path_ + ": " + base::errnoText(errno));
    }
    if (fds[1].revents != 0) return base::fail("accept on " + path_ + ": listener closed");
    UniqueFd conn(::accept4(s.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) {
        return base::fail("accept on " + path_ + ": " + base::errnoText(err));
      }
      // Out of descriptors or memory for now: the client stays in the backlog and is taken once
      // some are free, rather than the control socket ending for good. The socket stays readable
      // meanwhile, so the retry waits on the wake-up alone.
      if (!starved) {
        base::log::print("watchdog: accept on " + path_ + ": " + base::errnoText(err) + "; trying again every " +
                         base::durationText(kAcceptRetry));
      }
      starved = true;
      pollfd wake{s.wakeRead.get(), POLLIN, 0};
      (void)::poll(&wake, 1, static_cast<int>(kAcceptRetry.count()));
      continue;
    }
    starved = false;
    auto peer = peerOf(conn.get());
    if (!peer || peer->uid != 0) {
      Peer shown = peer.value_or(Peer{});
      base::log::print("watchdog: refused a control connection from uid " + std::to_string(shown.uid) + " (pid " +
                       std::to_string(shown.pid) + ")");
      continue;
    }
    return conn;
  }
}

void Listener::close() {
  if (state_ && state_->wakeWrite.get() >= 0) {
    char byte = 1;
    (void)!::write(state_->wakeWrite.get(), &byte, 1);
  }
}

Listener::~Listener() {
  if (!state_ || state_->fd.get() < 0) return;  // moved from
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == state_->id.dev && st.st_ino == state_->id.ino) {
    ::unlink(path_.c_str());
  }
}

}  // namespace kelto::ipc
