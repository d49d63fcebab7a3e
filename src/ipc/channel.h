// The watchdog's control socket: the agent dials it and writes one message; the watchdog listens,
// admits only root peers and reads messages line by line.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "ipc/message.h"

namespace kelto::ipc {

// KELTO_CONTROL_SOCKET, or /run/kelto/watchdog.sock.
std::string socketPath();

using UniqueFd = base::UniqueFd;

// Connects to the control socket; while the watchdog's backlog is full it tries again until ctx
// ends. Other failures come back at once: `dial unix <path>: connect: <reason>`.
base::Result<UniqueFd> dial(const base::ContextPtr& ctx, const std::string& path = socketPath());

// Writes the message's line with one write; a short write is an error.
base::Result<void> encode(int fd, const Message& message);

// dial, encode, close.
base::Result<void> send(const base::ContextPtr& ctx, const Message& message, const std::string& path = socketPath());

// Reads messages from one connection, one line each.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next message; at the end of the stream with nothing read, the error "EOF".
  base::Result<Message> decode();

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// The listening end, owned by the watchdog.
class Listener {
 public:
  // Creates the socket's directory (0700) and the socket (0600), replacing a stale socket file.
  static base::Result<Listener> listen(const std::string& path = socketPath());
  // The next connection from a root peer; connections of other users are closed at once and
  // logged. Returns an error when the listener was closed.
  base::Result<UniqueFd> accept();
  // Wakes a blocked accept() and makes it fail; safe from any thread.
  void close();
  const std::string& path() const { return path_; }

  Listener(Listener&&) = default;
  ~Listener();

 private:
  Listener(UniqueFd fd, UniqueFd wakeRead, UniqueFd wakeWrite, std::string path)
      : fd_(std::move(fd)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)), path_(std::move(path)) {}
  UniqueFd fd_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::string path_;
};

}  // namespace kelto::ipc
