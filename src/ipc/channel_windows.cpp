#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/quote.h"
#include "base/win32.h"
#include "ipc/channel.h"

namespace kelto::ipc {

namespace {

using namespace std::chrono_literals;
using base::UniqueHandle;
using base::windowsErrorText;

// LocalSystem and the built-in Administrators, full access each; protected, so nothing is inherited.
constexpr wchar_t kPipeSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr auto kBusyRetry = 50ms;
constexpr auto kAcceptRetry = 100ms;

UniqueHandle makeEvent() { return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// How an overlapped operation ended.
struct IoEnd {
  DWORD error = 0;  // 0: done
  DWORD bytes = 0;
  bool timedOut = false;
  bool stopped = false;
};

// Waits for an overlapped operation on h that the call returning `started` began, until it ends, stop
// (when given) is set or timeoutMs passes; in the last two cases the operation is cancelled. Either
// way it is over on return, so that ov may go. A handle not opened for overlapped I/O has finished
// its operation inside the call already.
IoEnd finish(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD timeoutMs) {
  IoEnd end;
  if (!started) {
    end.error = ::GetLastError();
    if (end.error != ERROR_IO_PENDING) return end;
    HANDLE waits[2] = {ov.hEvent, stop};
    DWORD woke = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, timeoutMs);
    if (woke != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    end.timedOut = woke == WAIT_TIMEOUT;
    end.stopped = woke == WAIT_OBJECT_0 + 1;
  }
  end.error = ::GetOverlappedResult(h, &ov, &end.bytes, TRUE) ? 0 : ::GetLastError();
  // An operation that completed while it was being cancelled counts as completed.
  if (end.error != ERROR_OPERATION_ABORTED) end.timedOut = end.stopped = false;
  return end;
}

// A manual-reset event that is set when ctx ends, for waits that also wait on I/O.
class ContextEvent {
 public:
  explicit ContextEvent(const base::ContextPtr& ctx)
      : event_(std::make_shared<UniqueHandle>(makeEvent())),
        registration_(ctx->onDone([event = event_] { ::SetEvent(event->get()); })) {}
  HANDLE get() const { return event_->get(); }
  explicit operator bool() const { return static_cast<bool>(*event_); }

 private:
  // Shared with the callback, which may run on another thread while this object goes away.
  std::shared_ptr<UniqueHandle> event_;
  base::Registration registration_;
};

// Writes line with one write; when ctx is given, a write still waiting when it ends is cancelled.
base::Result<void> writeLine(HANDLE conn, const std::string& line, const base::ContextPtr& ctx) {
  UniqueHandle event = makeEvent();
  if (!event) return base::fail("write control message: create event: " + windowsErrorText(::GetLastError()));
  std::optional<ContextEvent> stop;
  if (ctx) {
    stop.emplace(ctx);
    if (!*stop) return base::fail("write control message: create event: " + windowsErrorText(::GetLastError()));
  }
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  BOOL started = ::WriteFile(conn, line.data(), static_cast<DWORD>(line.size()), nullptr, &ov);
  IoEnd end = finish(conn, ov, started, stop ? stop->get() : nullptr, INFINITE);
  if (end.stopped) {
    return base::fail(base::Error::wrap("write control message: ", ctx->err().value_or(base::ErrCanceled)));
  }
  if (end.error != 0) return base::fail("write control message: " + windowsErrorText(end.error));
  if (end.bytes != line.size()) return base::fail("write control message: short write");
  return {};
}

// The owner of a security descriptor that the system allocated with LocalAlloc.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

bool outOfResources(DWORD err) {
  return err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_OUTOFMEMORY || err == ERROR_NO_SYSTEM_RESOURCES ||
         err == ERROR_NOT_ENOUGH_QUOTA || err == ERROR_TOO_MANY_OPEN_FILES;
}

}  // namespace

struct Listener::State {
  std::wstring name;
  SecurityDescriptor security;
  UniqueHandle pending;  // the instance that the next client finds
  UniqueHandle connect;  // ConnectNamedPipe's event
  UniqueHandle stop;     // set by close()

  // A new instance of the pipe; first makes it fail when the pipe exists already. The error is the
  // system's code.
  std::pair<UniqueHandle, DWORD> createInstance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, security.get(), FALSE};
    // Inbound: the watchdog only reads. Local clients only: the pipe is never for other machines.
    DWORD openMode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE h = ::CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) return {UniqueHandle(), ::GetLastError()};
    return {UniqueHandle(h), 0};
  }
};

Listener::Listener(std::string path, std::unique_ptr<State> state) : path_(std::move(path)), state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;

std::string socketPath() {
  constexpr wchar_t kVariable[] = L"KELTO_CONTROL_SOCKET";
  std::wstring value(::GetEnvironmentVariableW(kVariable, nullptr, 0), L'\0');
  if (!value.empty()) {
    DWORD n = ::GetEnvironmentVariableW(kVariable, value.data(), static_cast<DWORD>(value.size()));
    if (n > 0 && n < value.size()) return base::narrow(std::wstring_view(value.data(), n));
  }
  return R"(\\.\pipe\kelto-watchdog)";
}

base::Result<Connection> dial(const base::ContextPtr& ctx, const std::string& path) {
  auto name = base::widen(path);
  if (!name) return base::fail("dial pipe " + path + ": open: " + windowsErrorText(base::kErrorNoUnicodeTranslation));
  for (;;) {
    if (auto why = ctx->err()) return base::fail(base::Error::wrap("dial pipe " + path + ": ", *why));
    // Identification only: a process that took the pipe's name before the watchdog learns who dialled
    // but cannot act as the caller, who may be LocalSystem.
    HANDLE h = ::CreateFileW(name->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return Connection(h);
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return base::fail("dial pipe " + path + ": open: " + windowsErrorText(err));
    // Every instance is taken: wait for one to come free, a short while at a time so that ctx is seen.
    if (!::WaitNamedPipeW(name->c_str(), static_cast<DWORD>(kBusyRetry.count())) &&
        ::GetLastError() != ERROR_SEM_TIMEOUT) {
      ctx->waitFor(kBusyRetry);
    }
  }
}

base::Result<void> encode(Handle conn, const Message& message) { return writeLine(conn, encodeLine(message), nullptr); }

std::optional<Peer> peerOf(Handle conn) {
  DWORD flags = 0;
  if (!::GetNamedPipeInfo(conn, &flags, nullptr, nullptr, nullptr)) return std::nullopt;
  ULONG pid = 0;
  BOOL known = (flags & PIPE_SERVER_END) != 0 ? ::GetNamedPipeClientProcessId(conn, &pid)
                                              : ::GetNamedPipeServerProcessId(conn, &pid);
  if (!known) return std::nullopt;
  return Peer{0, static_cast<int>(pid)};
}

void shutdownConnection(Handle conn) {
  // Disconnecting makes every later read fail at once; cancelling ends the one that may be waiting.
  ::DisconnectNamedPipe(conn);
  ::CancelIoEx(conn, nullptr);
}

base::Result<void> send(const base::ContextPtr& ctx, const Message& message, const std::string& path) {
  auto conn = dial(ctx, path);
  if (!conn) return base::fail(conn.error());
  return writeLine(conn->get(), encodeLine(message), ctx);
}

base::Result<size_t> LineReader::readSome(char* into, size_t room) {
  UniqueHandle event = makeEvent();
  if (!event) return base::fail("read control message: create event: " + windowsErrorText(::GetLastError()));
  using Clock = std::chrono::steady_clock;
  const bool idleLimit = limits_.idleTimeout.count() > 0;
  const auto deadline = Clock::now() + limits_.idleTimeout;
  for (;;) {
    DWORD waitMs = INFINITE;
    if (idleLimit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Capped below INFINITE, which would wait for ever.
      waitMs = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    }
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    BOOL started = ::ReadFile(fd_, into, static_cast<DWORD>(std::min<size_t>(room, 1u << 20)), nullptr, &ov);
    IoEnd end = finish(fd_, ov, started, nullptr, waitMs);
    if (end.timedOut) {
      return base::fail(base::Error::wrap("", ErrIdle, " for " + base::durationText(limits_.idleTimeout)));
    }
    if (end.error == ERROR_BROKEN_PIPE || end.error == ERROR_HANDLE_EOF) return size_t{0};
    if (end.error != 0) return base::fail("read control message: " + windowsErrorText(end.error));
    // A client's write of nothing completes a read with nothing; only a closed pipe is the end.
    if (end.bytes > 0) return size_t{end.bytes};
  }
}

base::Result<Listener> Listener::listen(const std::string& path) {
  auto name = base::widen(path);
  if (!name) return base::fail("listen pipe " + path + ": " + windowsErrorText(base::kErrorNoUnicodeTranslation));
  auto state = std::make_unique<State>();
  state->name = std::move(*name);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &sd, nullptr)) {
    return base::fail("listen pipe " + path + ": security descriptor: " + windowsErrorText(::GetLastError()));
  }
  state->security.reset(sd);
  state->connect = makeEvent();
  state->stop = makeEvent();
  if (!state->connect || !state->stop) {
    return base::fail("listen pipe " + path + ": create event: " + windowsErrorText(::GetLastError()));
  }
  // A pipe of that name that exists already is another listener's. The first-instance flag says so
  // where the system enforces it; asking first also covers those that do not, without taking one of
  // that listener's instances the way a connection would.
  if (::WaitNamedPipeW(state->name.c_str(), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT) {
    return base::fail("listen pipe " + path + ": another process is listening on it");
  }
  auto [first, err] = state->createInstance(true);
  if (!first) {
    // The first instance is refused while any instance of that name exists, whoever made it.
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) {
      return base::fail("listen pipe " + path + ": another process is listening on it");
    }
    return base::fail("listen pipe " + path + ": " + windowsErrorText(err));
  }
  state->pending = std::move(first);
  return Listener(path, std::move(state));
}

base::Result<Connection> Listener::accept() {
  State& s = *state_;
  auto closed = [&] { return base::fail("accept on " + path_ + ": listener closed"); };
  bool starved = false;
  for (;;) {
    if (::WaitForSingleObject(s.stop.get(), 0) == WAIT_OBJECT_0) return closed();
    if (!s.pending) {
      auto [next, err] = s.createInstance(false);
      if (!next) {
        if (!outOfResources(err)) return base::fail("accept on " + path_ + ": " + windowsErrorText(err));
        // Out of memory or handles for now: clients find every instance busy and keep trying, rather
        // than the pipe ending for good.
        if (!starved) {
          base::log::print("watchdog: accept on " + path_ + ": " + windowsErrorText(err) + "; trying again every " +
                           base::durationText(kAcceptRetry));
        }
        starved = true;
        ::WaitForSingleObject(s.stop.get(), static_cast<DWORD>(kAcceptRetry.count()));
        continue;
      }
      starved = false;
      s.pending = std::move(next);
    }
    OVERLAPPED ov{};
    ov.hEvent = s.connect.get();
    ::ResetEvent(s.connect.get());
    BOOL started = ::ConnectNamedPipe(s.pending.get(), &ov);
    IoEnd end;
    if (!started && ::GetLastError() == ERROR_PIPE_CONNECTED) {
      end.error = 0;  // the client came between the instance's creation and this call
    } else {
      end = finish(s.pending.get(), ov, started, s.stop.get(), INFINITE);
    }
    if (end.stopped) return closed();
    // ERROR_NO_DATA: the client has come and gone already. What it wrote is still there to read,
    // then the end of the stream.
    if (end.error != 0 && end.error != ERROR_NO_DATA) {
      return base::fail("accept on " + path_ + ": " + windowsErrorText(end.error));
    }
    Connection conn = std::move(s.pending);
    // The next instance is there before this connection is handed out; should it fail, the next
    // accept tries again and reports it.
    if (auto [next, err] = s.createInstance(false); next) s.pending = std::move(next);
    return conn;
  }
}

void Listener::close() {
  if (state_) ::SetEvent(state_->stop.get());
}

Listener::~Listener() = default;

}  // namespace kelto::ipc
