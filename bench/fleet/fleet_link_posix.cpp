#include "fleet_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "base/log.h"

namespace kelto::fleet {

using base::fail;
using base::str;

// A gateway that sends a line this long without an end is broken.
constexpr std::size_t kMaxLine = 256 * 1024 * 1024;

base::Result<FleetLink> FleetLink::connect(const std::string& socketPath) {
  sockaddr_un address{};
  if (socketPath.size() >= sizeof address.sun_path) return fail("fleet socket path too long: " + socketPath);
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, socketPath.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("fleet socket: " + base::errnoText(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(base::pathError("connect to", socketPath, errno));
  }
  // Non-blocking from here on: the connection is made.
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return fail("fleet socket: " + base::errnoText(errno));
  return FleetLink(std::move(fd));
}

void FleetLink::queue(const base::Json& request) {
  out_ += base::dumpJson(request);
  out_ += '\n';
}

base::Result<void> FleetLink::readEvents(std::vector<base::Json>& events) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n == 0) return fail("the gateway closed the fleet connection");
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fail("read from the fleet connection: " + base::errnoText(errno));
    }
    in_.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  for (std::size_t nl = in_.find('\n'); nl != std::string::npos; nl = in_.find('\n', start)) {
    auto event = base::parseJsonObject(std::string_view(in_).substr(start, nl - start));
    if (!event) return fail("the gateway sent a line that is no JSON object: " + event.error().message());
    events.push_back(std::move(*event));
    start = nl + 1;
  }
  in_.erase(0, start);
  if (in_.size() > kMaxLine) return fail(str("the gateway sent a line longer than ", kMaxLine, " bytes"));
  return {};
}

base::Result<void> FleetLink::writeQueued() {
  std::size_t done = 0;
  while (done < out_.size()) {
    ssize_t n = ::send(fd_.get(), out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      out_.erase(0, done);
      return fail("write to the fleet connection: " + base::errnoText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  out_.erase(0, done);
  return {};
}

}  // namespace kelto::fleet
