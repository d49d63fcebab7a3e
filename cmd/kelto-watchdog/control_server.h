// Serves the control channel (the socket, on Windows the named pipe): accepts privileged clients'
// connections and reads each on a thread of its own into the event queue. At most maxConnections are
// read at once; further clients wait in the listener's backlog (on Windows for the pipe's next
// instance), and a dialling agent retries while that is full. A connection that stays silent for
// idleTimeout or sends a line longer than maxLine is closed, and a connection whose thread cannot
// be started is closed at once; each of these is logged.
//
// THREAD-SAFETY: start() and the destructor from one thread; everything else runs on the server's
// own threads, which meet at one mutex held only for the table of connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event_queue.h"
#include "ipc/channel.h"

namespace kelto::watchdog {

class ControlServer {
 public:
  struct Limits {
    size_t maxConnections = 16;
    std::chrono::milliseconds idleTimeout{30'000};
    size_t maxLine = ipc::ReadLimits{}.maxLine;
  };

  // Messages go to queue, whose context ends their waits for room. Both must outlive the server.
  ControlServer(ipc::Listener& listener, EventQueue& queue, Limits limits);
  // Closes the listener, ends every read and joins every thread. Call it once the queue's context
  // has ended, so that no reader waits for room in the queue.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Starts accepting; fails only when its thread cannot be started.
  base::Result<void> start();

 private:
  struct Connection {
    ipc::Connection fd;
    std::thread reader;
  };

  void acceptLoop();
  void admit(ipc::Connection conn);
  void serve(std::uint64_t id, ipc::Handle fd, int peerPid);
  void joinFinished();

  ipc::Listener& listener_;
  EventQueue& queue_;
  const Limits limits_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Connection> open_;
  // Each reader moves its own thread here as its last step, so that joining one never waits long.
  std::vector<std::thread> finished_;
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace kelto::watchdog
