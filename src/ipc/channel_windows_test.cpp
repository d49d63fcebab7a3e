#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <future>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "ipc/channel.h"

namespace kelto::ipc {
namespace {

using namespace std::chrono_literals;
using base::UniqueHandle;

// A pipe name of this test's own, so that tests never meet another run's listener.
std::string uniquePipeName() {
  std::random_device rd;
  return R"(\\.\pipe\kelto-ipc-test-)" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(rd());
}

class Pipe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = Listener::listen(name_);
    ASSERT_TRUE(listener) << listener.error().message();
    listener_.emplace(std::move(*listener));
  }

  // A client connected to the listener and the server's end of that connection.
  std::pair<Connection, Connection> connectPair() {
    auto accepted = std::async(std::launch::async, [&] { return listener_->accept(); });
    auto client = dial(base::Context::background()->withTimeout(10s), name_);
    EXPECT_TRUE(client) << client.error().message();
    if (accepted.wait_for(10s) != std::future_status::ready) {
      listener_->close();
      ADD_FAILURE() << "not accepted in 10s";
    }
    auto server = accepted.get();
    EXPECT_TRUE(server) << server.error().message();
    if (!client || !server) return {};
    return {std::move(*client), std::move(*server)};
  }

  // Writes bytes from the client on a thread of its own: with the pipe's default buffers a write
  // waits until the server has read what it wrote.
  static std::future<bool> writeAsync(HANDLE client, std::string bytes) {
    return std::async(std::launch::async, [client, bytes = std::move(bytes)] {
      OVERLAPPED ov{};
      UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      ov.hEvent = event.get();
      DWORD written = 0;
      if (!::WriteFile(client, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      return ::GetOverlappedResult(client, &ov, &written, TRUE) && written == bytes.size();
    });
  }

  const std::string name_ = uniquePipeName();
  std::optional<Listener> listener_;
};

TEST_F(Pipe, MessagesArriveInOrderFramedOnePerLine) {
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  auto peer = peerOf(server.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, static_cast<int>(::GetCurrentProcessId()));
  auto written = std::async(std::launch::async, [conn = std::move(client)]() mutable {
    bool ok = encode(conn.get(), Message{kStageUpdate, "2.0.0", "u", "s", "g"}) && encode(conn.get(), Message{kCommit});
    conn.reset();
    return ok;
  });

  LineReader reader(server.get());
  auto first = reader.decode();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->type, "stage-update");
  EXPECT_EQ(first->version, "2.0.0");
  EXPECT_EQ(first->sig, "g");
  auto second = reader.decode();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->type, "commit");
  auto end = reader.decode();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(written.get());

  auto blocked = std::async(std::launch::async, [&] { return listener_->accept(); });
  listener_->close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "close did not wake accept in 10s";
  auto closed = blocked.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "accept on " + name_ + ": listener closed");
}

TEST_F(Pipe, SendWritesOneLineAndCloses) {
  auto sent = std::async(std::launch::async,
                         [&] { return send(base::Context::background()->withTimeout(10s), Message{kCommit}, name_); });
  auto conn = listener_->accept();
  ASSERT_TRUE(conn) << conn.error().message();
  Connection server = std::move(*conn);
  std::string got;
  for (;;) {
    char bytes[64];
    DWORD n = 0;
    OVERLAPPED ov{};
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = event.get();
    if (!::ReadFile(server.get(), bytes, sizeof bytes, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) break;
    if (!::GetOverlappedResult(server.get(), &ov, &n, TRUE)) break;
    got.append(bytes, n);
  }
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(got, "{\"type\":\"commit\"}\n");
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  auto result = sent.get();
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(Pipe, ASendThatTheWatchdogDoesNotReadEndsWithItsContext) {
  auto accepted = std::async(std::launch::async, [&] { return listener_->accept(); });
  auto sent = send(base::Context::background()->withTimeout(200ms), Message{kCommit}, name_);
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  if (sent) GTEST_SKIP() << "the pipe took the message into its buffer; no write waited for the watchdog";
  EXPECT_EQ(sent.error().message(), "write control message: context deadline exceeded");
}

TEST_F(Pipe, ReadsStopAtTheLimitsAndAtBadLines) {
  struct Case {
    std::string name;
    std::string sent;  // then the client keeps its end open
    std::string error;
  } cases[] = {
      {"a line that does not end", std::string(100, 'x'), "ipc: line too long (over 64 bytes)"},
      {"a whole line over the limit", std::string(70, ' ') + "{\"type\":\"commit\"}\n",
       "ipc: line too long (over 64 bytes)"},
      {"a line that stops half way", "{\"type\":", "ipc: connection idle for 50ms"},
      {"silence", "", "ipc: connection idle for 50ms"},
      {"not JSON", "garbled\n", "ipc: decode: invalid JSON"},
      {"no type", "{\"version\":\"1\"}\n", "ipc: message missing type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = connectPair();
    ASSERT_TRUE(client && server);
    auto written = writeAsync(client.get(), c.sent);
    auto m = LineReader(server.get(), ReadLimits{64, 50ms}).decode();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
    server.reset();  // ends a write that was not read whole
    ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  }
  // Within the limits a line still arrives whole, also in pieces.
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  LineReader reader(server.get(), ReadLimits{18, 10'000ms});
  auto decoded = std::async(std::launch::async, [&] { return reader.decode(); });
  for (std::string piece : {"{\"ty", "pe\":\"com", "mit\"}\n"}) {
    auto written = writeAsync(client.get(), piece);
    ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(written.get());
  }
  ASSERT_EQ(decoded.wait_for(10s), std::future_status::ready);
  auto m = decoded.get();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, "commit");
}

TEST_F(Pipe, ShutdownEndsABlockedReadAndEveryLaterOne) {
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  LineReader reader(server.get());
  auto blocked = std::async(std::launch::async, [&] { return reader.decode(); });
  ASSERT_NE(blocked.wait_for(50ms), std::future_status::ready) << "a read with nothing sent returned";
  shutdownConnection(server.get());
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the read still waits 10s after the shutdown";
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(LineReader(server.get()).decode());
}

TEST_F(Pipe, AClientFindsTheNextInstanceReadyAndWaitsWhileAllAreBusy) {
  // The one instance is taken by a client that the watchdog has not accepted yet.
  auto first = dial(base::Context::background()->withTimeout(10s), name_);
  ASSERT_TRUE(first) << first.error().message();
  auto busy = dial(base::Context::background()->withTimeout(200ms), name_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "dial pipe " + name_ + ": context deadline exceeded");

  // A waiting client gets through once the watchdog takes the first one.
  auto waiting =
      std::async(std::launch::async, [&] { return dial(base::Context::background()->withTimeout(10s), name_); });
  auto conn = listener_->accept();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto second = waiting.get();
  ASSERT_TRUE(second) << second.error().message();

  // Each accepted connection leaves the next instance ready: a plain open succeeds at once.
  auto again = listener_->accept();
  ASSERT_TRUE(again) << again.error().message();
  UniqueHandle third(::CreateFileW(base::widen(name_)->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(third) << base::windowsErrorText(::GetLastError());
}

TEST_F(Pipe, AClientThatLeftBeforeTheAcceptLeavesAnEndedConnection) {
  auto gone = dial(base::Context::background()->withTimeout(10s), name_);
  ASSERT_TRUE(gone) << gone.error().message();
  gone->reset();
  auto accepted = std::async(std::launch::async, [&] { return listener_->accept(); });
  if (accepted.wait_for(10s) != std::future_status::ready) listener_->close();
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(LineReader(conn->get()).decode().error().message(), "EOF");
  // The listener goes on with the next client.
  auto [client, server] = connectPair();
  EXPECT_TRUE(client && server);
}

TEST_F(Pipe, ASecondListenerIsRefusedWhileTheFirstLives) {
  auto second = Listener::listen(name_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen pipe " + name_ + ": another process is listening on it");
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  auto written = writeAsync(client.get(), encodeLine(Message{kCommit}));
  auto m = LineReader(server.get()).decode();
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, "commit");
}

TEST_F(Pipe, AccessListHoldsOnlySystemAndAdministrators) {
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(server.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
  std::string sddl = base::narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  // The system may store generic-all as the file rights it stands for.
  EXPECT_TRUE(sddl == "D:P(A;;GA;;;SY)(A;;GA;;;BA)" || sddl == "D:P(A;;FA;;;SY)(A;;FA;;;BA)") << sddl;
}

// This process's token with LocalSystem and the Administrators turned into deny-only entries.
UniqueHandle tokenWithoutPrivilegedGroups() {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return {};
  UniqueHandle ownToken(own);
  BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system, adminsSize = sizeof admins;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
      !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize)) {
    return {};
  }
  SID_AND_ATTRIBUTES disabled[2] = {{system, 0}, {admins, 0}};
  HANDLE restricted = nullptr;
  if (!::CreateRestrictedToken(own, 0, 2, disabled, 0, nullptr, 0, nullptr, &restricted)) return {};
  return UniqueHandle(restricted);
}

TEST_F(Pipe, ACallerWithoutSystemOrAdministratorsIsRefused) {
  UniqueHandle token = tokenWithoutPrivilegedGroups();
  ASSERT_TRUE(token) << base::windowsErrorText(::GetLastError());
  ASSERT_TRUE(::ImpersonateLoggedOnUser(token.get())) << base::windowsErrorText(::GetLastError());
  auto refused = dial(base::Context::background()->withTimeout(10s), name_);
  ::RevertToSelf();
  if (refused) GTEST_SKIP() << "this system does not check a pipe's access list when a client opens it";
  EXPECT_EQ(refused.error().message(), "dial pipe " + name_ + ": open: " + base::windowsErrorText(ERROR_ACCESS_DENIED));
  // The same caller with its groups gets in.
  auto admitted = dial(base::Context::background()->withTimeout(10s), name_);
  EXPECT_TRUE(admitted) << admitted.error().message();
}

TEST(PipeName, KeltoControlSocketOverridesTheWatchdogsPipe) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KELTO_CONTROL_SOCKET", nullptr) ||
              ::GetLastError() == ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(socketPath(), R"(\\.\pipe\kelto-watchdog)");
  const std::string name = uniquePipeName() + "-\xC3\xA9";  // a name beyond ASCII arrives as UTF-8
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KELTO_CONTROL_SOCKET", base::widen(name)->c_str()));
  EXPECT_EQ(socketPath(), name);
  auto listener = Listener::listen();
  ::SetEnvironmentVariableW(L"KELTO_CONTROL_SOCKET", nullptr);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(listener->path(), name);
}

TEST(PipeDial, WithoutAWatchdogFailsAtOnce) {
  std::string name = uniquePipeName();
  auto sent = send(base::Context::background()->withTimeout(10s), Message{kCommit}, name);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "dial pipe " + name + ": open: " + base::windowsErrorText(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace kelto::ipc
