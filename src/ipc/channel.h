// The watchdog's control socket: the agent dials it and writes one message; the watchdog listens,
// admits only root peers and reads messages line by line.
#pragma once

#include <chrono>
#include <optional>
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

// The process at the other end of a connection; nothing when the system cannot tell.
struct Peer {
  unsigned uid = 0;
  int pid = 0;
};
std::optional<Peer> peerOf(int fd);

// dial, encode, close.
base::Result<void> send(const base::ContextPtr& ctx, const Message& message, const std::string& path = socketPath());

// A line that does not end within ReadLimits::maxLine bytes; the connection is of no further use.
extern const base::Error ErrLineTooLong;
// Nothing arrived for ReadLimits::idleTimeout.
extern const base::Error ErrIdle;

struct ReadLimits {
  // The longest line, its line feed included; a message is a few hundred bytes.
  size_t maxLine = 64 * 1024;
  // How long a read waits for the next byte; zero waits for ever.
  std::chrono::milliseconds idleTimeout{0};
};

// Reads messages from one connection, one line each.
class LineReader {
 public:
  explicit LineReader(int fd, ReadLimits limits = {}) : fd_(fd), limits_(limits) {}
  // The next message; at the end of the stream with nothing read, the error "EOF". A line over the
  // limit fails with ErrLineTooLong, a silence over the idle time-out with ErrIdle.
  base::Result<Message> decode();

 private:
  base::Result<size_t> readSome(char* into, size_t room);

  int fd_;
  ReadLimits limits_;
  std::string buffer_;
  bool eof_ = false;
};

// The listening end, owned by the watchdog.
class Listener {
 public:
  // Creates the socket (0600) and, when it is missing, the directory that holds it (0700; parents
  // 0755). An existing directory is left as it is: it may be shared. A socket left at the path by a
  // process that has ended is replaced; anything else there is an error: another listener ("listen
  // unix <path>: another process is listening on it"), or a file that is not a socket.
  static base::Result<Listener> listen(const std::string& path = socketPath());
  // The next connection from a root peer; connections of other users are closed at once and
  // logged. While the process is out of descriptors a client waits in the backlog (logged once).
  // Returns an error when the listener was closed.
  base::Result<UniqueFd> accept();
  // Wakes a blocked accept() and makes it fail; safe from any thread.
  void close();
  const std::string& path() const { return path_; }

  Listener(Listener&&) = default;
  // Removes the socket file, unless something else has taken its place.
  ~Listener();

 private:
  struct FileId {
    unsigned long long dev = 0, ino = 0;
  };
  Listener(UniqueFd fd, UniqueFd wakeRead, UniqueFd wakeWrite, std::string path, FileId id)
      : fd_(std::move(fd)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        path_(std::move(path)),
        id_(id) {}
  UniqueFd fd_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::string path_;
  FileId id_;
};

}  // namespace kelto::ipc
