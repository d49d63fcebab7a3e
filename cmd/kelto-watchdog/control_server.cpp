#include "control_server.h"

#include <system_error>

#include "base/log.h"

namespace kelto::watchdog {
namespace {

// Why a connection was closed without the client's doing.
void logClosed(int peerPid, const std::string& why) {
  base::log::print("watchdog: closed the control connection of pid " + std::to_string(peerPid) + ": " + why);
}

}  // namespace

ControlServer::ControlServer(ipc::Listener& listener, EventQueue& queue, Limits limits)
    : listener_(listener), queue_(queue), limits_(limits) {}

base::Result<void> ControlServer::start() {
  try {
    acceptor_ = std::thread([this] { acceptLoop(); });
  } catch (const std::system_error& e) {
    return base::fail("serve control socket " + listener_.path() + ": start thread: " +
                      base::errnoText(e.code().value()));
  }
  return {};
}

ControlServer::~ControlServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  listener_.close();
  if (acceptor_.joinable()) acceptor_.join();

  std::vector<std::thread> readers;
  {
    std::unique_lock lock(mu_);
    // A client that holds its connection open without sending must not hold up the stop.
    for (auto& [id, conn] : open_) ipc::shutdownConnection(conn.fd.get());
    changed_.wait(lock, [this] { return open_.empty(); });
    readers.swap(finished_);
  }
  for (std::thread& reader : readers) reader.join();
}

void ControlServer::acceptLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // At the limit, further clients stay in the listener's backlog until a reader ends.
      changed_.wait(lock, [this] { return stopping_ || open_.size() < limits_.maxConnections; });
      if (stopping_) return;
    }
    joinFinished();
    auto conn = listener_.accept();
    if (!conn) {
      std::lock_guard lock(mu_);
      if (!stopping_) base::log::print("watchdog: pipe accept: " + conn.error().message());
      return;
    }
    admit(std::move(*conn));
  }
}

void ControlServer::admit(ipc::Connection conn) {
  ipc::Handle fd = conn.get();
  int pid = ipc::peerOf(fd).value_or(ipc::Peer{}).pid;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  std::uint64_t id = nextId_++;
  Connection& entry = open_[id];
  entry.fd = std::move(conn);
  try {
    // The reader takes the mutex before it ends, so it finds its entry complete.
    entry.reader = std::thread([this, id, fd, pid] { serve(id, fd, pid); });
  } catch (const std::system_error& e) {
    open_.erase(id);
    logClosed(pid, "start thread: " + base::errnoText(e.code().value()));
  }
}

void ControlServer::serve(std::uint64_t id, ipc::Handle fd, int peerPid) {
  ipc::LineReader reader(fd, ipc::ReadLimits{limits_.maxLine, limits_.idleTimeout});
  for (;;) {
    auto message = reader.decode();
    if (!message) {
      // A bad line or the client's close ends the connection quietly; the limits say why they did.
      const base::Error& err = message.error();
      if (base::is(err, ipc::ErrLineTooLong) || base::is(err, ipc::ErrIdle)) {
        logClosed(peerPid, err.message());
      }
      break;
    }
    if (!queue_.push(WdEvent{WdEvent::Kind::Msg, "", std::move(*message)})) break;
  }
  std::lock_guard lock(mu_);
  auto node = open_.extract(id);
  finished_.push_back(std::move(node.mapped().reader));
  changed_.notify_all();
}

void ControlServer::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (std::thread& reader : done) reader.join();
}

}  // namespace kelto::watchdog
