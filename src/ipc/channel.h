// The watchdog's control channel: the agent dials it and writes one message; the watchdog listens,
// admits only privileged peers and reads messages line by line. On POSIX it is a Unix socket whose
// peers must be root; on Windows the named pipe \\.\pipe\kelto-watchdog, whose access list admits
// only LocalSystem and the Administrators.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ipc/message.h"
#ifdef _WIN32
#include "base/win32.h"
#else
#include "base/unique_fd.h"
#endif

namespace kelto::ipc {

// One end of a connection: a socket descriptor on POSIX, a pipe HANDLE on Windows.
#ifdef _WIN32
using Handle = void*;
using Connection = base::UniqueHandle;
#else
using Handle = int;
using Connection = base::UniqueFd;
using UniqueFd = base::UniqueFd;
#endif

// KELTO_CONTROL_SOCKET, or the platform's place: /run/kelto/watchdog.sock, \\.\pipe\kelto-watchdog.
std::string socketPath();

// Connects to the control channel; while the watchdog cannot take another client (a full backlog,
// every pipe instance busy) it tries again until ctx ends. Other failures come back at once:
// `dial unix <path>: connect: <reason>`, `dial pipe <name>: open: <reason>`.
base::Result<Connection> dial(const base::ContextPtr& ctx, const std::string& path = socketPath());

// Writes the message's line with one write; a short write is an error.
base::Result<void> encode(Handle conn, const Message& message);

// The process at the other end of a connection; nothing when the system cannot tell. On Windows uid
// is always 0: the pipe's access list has already admitted only privileged callers.
struct Peer {
  unsigned uid = 0;
  int pid = 0;
};
std::optional<Peer> peerOf(Handle conn);

// Ends a connection's reads from any thread: a read blocked on it returns at once with an error, and
// so does every later one. The handle stays open for its owner to close.
void shutdownConnection(Handle conn);

// dial, encode, close. On Windows a write that the watchdog does not take ends with ctx.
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

// Reads messages from one connection, one line each. On Windows the idle time-out needs a handle
// opened for overlapped I/O, as dial() and Listener::accept() open theirs.
class LineReader {
 public:
  explicit LineReader(Handle conn, ReadLimits limits = {}) : fd_(conn), limits_(limits) {}
  // The next message; at the end of the stream with nothing read, the error "EOF". A line over the
  // limit fails with ErrLineTooLong, a silence over the idle time-out with ErrIdle.
  base::Result<Message> decode();

 private:
  base::Result<size_t> readSome(char* into, size_t room);

  Handle fd_;
  ReadLimits limits_;
  std::string buffer_;
  bool eof_ = false;
};

// The listening end, owned by the watchdog.
class Listener {
 public:
  // POSIX: creates the socket (0600) and, when it is missing, the directory that holds it (0700;
  // parents 0755). An existing directory is left as it is: it may be shared. A socket left at the
  // path by a process that has ended is replaced; anything else there is an error: another listener
  // ("listen unix <path>: another process is listening on it"), or a file that is not a socket.
  // Windows: creates the pipe's first instance, in byte mode, local clients only, with the access
  // list D:P(A;;GA;;;SY)(A;;GA;;;BA); a pipe of that name that exists already is another listener's
  // ("listen pipe <name>: another process is listening on it").
  static base::Result<Listener> listen(const std::string& path = socketPath());
  // The next connection from a privileged peer. POSIX: connections of other users are closed at once
  // and logged; while the process is out of descriptors a client waits in the backlog (logged once).
  // Windows: the next instance of the pipe is ready before a connection is handed out, so that a
  // client never finds the pipe missing while the watchdog runs.
  // Returns an error when the listener was closed.
  base::Result<Connection> accept();
  // Wakes a blocked accept() and makes it fail; safe from any thread.
  void close();
  const std::string& path() const { return path_; }

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) = delete;
  // POSIX: removes the socket file, unless something else has taken its place.
  ~Listener();

 private:
  struct State;
  Listener(std::string path, std::unique_ptr<State> state);
  std::string path_;
  std::unique_ptr<State> state_;
};

}  // namespace kelto::ipc
