#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "ipc/channel.h"

namespace kelto::ipc {
namespace {

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelto-ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/run/watchdog.sock";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_, path_;
};

TEST_F(Channel, MessagesArriveInOrderAndOnlyFromRoot) {
  auto listener = Listener::listen(path_);
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another user finds the way open, so that only the peer check can turn it away: its connection is
  // closed before anything is read, and accept() goes on to the next one.
  pid_t nobody = -1;
  if (::getuid() == 0) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_ + "/run").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    nobody = ::fork();
    if (nobody == 0) {
      ::close(ready[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      auto fd = dial(base::Context::background(), path_);
      if (!fd || !encode(fd->get(), Message{kCommit})) ::_exit(4);
      (void)!::write(ready[1], "x", 1);
      // Closed with the message unread: the end of the stream or a reset.
      pollfd closed{fd->get(), POLLIN, 0};
      char c;
      if (::poll(&closed, 1, 10'000) != 1) ::_exit(5);
      ssize_t n = ::read(fd->get(), &c, 1);
      ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 6);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "nobody could not connect";
    ::close(ready[0]);
  }
  ASSERT_TRUE(base::log::toFile(dir_ + "/log"));

  auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
  auto fd = dial(base::Context::background(), path_);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(encode(fd->get(), Message{kStageUpdate, "2.0.0", "u", "s", "g"}));
  ASSERT_TRUE(encode(fd->get(), Message{kCommit}));
  fd->reset();

  auto conn = accepted.get();
  base::log::toStderr();
  ASSERT_TRUE(conn) << conn.error().message();
  LineReader reader(conn->get());
  auto first = reader.decode();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "stage-update") << "the first connection handed out is root's";
  if (nobody > 0) {
    int status = 0;
    ASSERT_EQ(::waitpid(nobody, &status, 0), nobody);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody's connection was not closed: " << status;
    EXPECT_NE(base::readFile(dir_ + "/log")->find("watchdog: refused a control connection from uid 65534 (pid "),
              std::string::npos);
  }
  EXPECT_EQ(first->sig, "g");
  auto second = reader.decode();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, "commit");
  auto end = reader.decode();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");

  auto blocked = std::async(std::launch::async, [&] { return listener->accept(); });
  listener->close();
  auto closed = blocked.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "accept on " + path_ + ": listener closed");
}

TEST_F(Channel, ListeningLeavesOtherFilesAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& path)> before;
    std::string error;  // empty: listening succeeds
  } cases[] = {
      {"a shared directory keeps its mode",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
       },
       ""},
      {"a regular file is not removed",
       [](const std::string& dir, const std::string& path) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_TRUE(base::writeFile(path, "keep", 0644));
       },
       "a file that is not a socket is in the way"},
      {"a socket that nobody answers on is replaced",
       [](const std::string& dir, const std::string& path) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strcpy(addr.sun_path, path.c_str());
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = dir_ + "/" + std::to_string(&c - cases);
    std::string path = dir + "/watchdog.sock";
    c.before(dir, path);
    struct stat before{};
    ASSERT_EQ(::stat(dir.c_str(), &before), 0);
    auto listener = Listener::listen(path);
    struct stat after{};
    ASSERT_EQ(::stat(dir.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (!c.error.empty()) {
      ASSERT_FALSE(listener);
      EXPECT_EQ(listener.error().message(), "listen unix " + path + ": " + c.error);
      EXPECT_EQ(*base::readFile(path), "keep");
      continue;
    }
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_TRUE(dial(base::Context::background(), path));
  }
}

TEST_F(Channel, ASecondListenerIsRefusedWhileTheFirstLives) {
  auto first = Listener::listen(path_);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Listener::listen(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen unix " + path_ + ": another process is listening on it");

  // The first still owns the socket: a client reaches it, after the second's probe, which sent nothing.
  auto fd = dial(base::Context::background(), path_);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(encode(fd->get(), Message{kCommit}));
  auto probe = first->accept();
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(LineReader(probe->get()).decode().error().message(), "EOF");
  auto conn = first->accept();
  ASSERT_TRUE(conn) << conn.error().message();
  auto message = LineReader(conn->get()).decode();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, "commit");
}

TEST_F(Channel, ReadsStopAtTheLineLimitAndTheIdleTimeOut) {
  struct Case {
    std::string name;
    std::string sent;  // then the writer keeps its end open
    std::string error;
  } cases[] = {
      {"a line that does not end", std::string(100, 'x'), "ipc: line too long (over 64 bytes)"},
      {"a whole line over the limit", std::string(70, ' ') + "{\"type\":\"commit\"}\n",
       "ipc: line too long (over 64 bytes)"},
      {"a line that stops half way", "{\"type\":", "ipc: connection idle for 50ms"},
      {"silence", "", "ipc: connection idle for 50ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd reading(pair[0]), writing(pair[1]);
    ASSERT_EQ(::write(writing.get(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    LineReader reader(reading.get(), ReadLimits{64, std::chrono::milliseconds(50)});
    auto m = reader.decode();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
  }
  // Within the limits, a line still arrives whole.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd reading(pair[0]), writing(pair[1]);
  ASSERT_TRUE(encode(writing.get(), Message{kCommit}));
  auto m = LineReader(reading.get(), ReadLimits{18, std::chrono::milliseconds(50)}).decode();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, "commit");
}

TEST_F(Channel, ALineThatComesInPiecesArrivesWhole) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd reading(pair[0]), writing(pair[1]);
  LineReader reader(reading.get(), ReadLimits{64, std::chrono::milliseconds(10'000)});
  auto decoded = std::async(std::launch::async, [&] { return reader.decode(); });
  // Each piece is written once the reader has taken the one before, so that each needs a read of its own.
  auto taken = [&] {
    int queued = 0;
    return ::ioctl(writing.get(), SIOCOUTQ, &queued) == 0 && queued == 0;
  };
  for (std::string piece : {"{\"ty", "pe\":\"com", "mit\"}", "\n{\"type\":\"noop\"}\n"}) {
    ASSERT_EQ(::write(writing.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!taken() && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 1);
    ASSERT_TRUE(taken()) << "not read in 10s: " << piece;
  }
  ASSERT_EQ(decoded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto first = decoded.get();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->type, "commit");
  auto second = reader.decode();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->type, "noop");
}

TEST_F(Channel, AcceptWaitsForDescriptorsInsteadOfEnding) {
#ifdef KELTO_SANITIZED
  GTEST_SKIP() << "with no descriptor left the sanitizers' runtime cannot check types and reports false errors";
#endif
  auto listener = Listener::listen(path_);
  ASSERT_TRUE(listener) << listener.error().message();
  std::string log = dir_ + "/log";
  ASSERT_TRUE(base::log::toFile(log));
  auto fd = dial(base::Context::background(), path_);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(encode(fd->get(), Message{kCommit}));

  // With the limit at the lowest free number, not one more descriptor can be made.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  struct Restore {
    const rlimit& limit;
    Listener& listener;
    ~Restore() {
      ::setrlimit(RLIMIT_NOFILE, &limit);
      listener.close();  // so that a failed case does not wait on an accept for ever
      base::log::toStderr();
    }
  } restore{saved, *listener};
  auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });

  // The failed accept is logged; stat needs no descriptor.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat st{};
  while (::stat(log.c_str(), &st) == 0 && st.st_size == 0 && std::chrono::steady_clock::now() < deadline) {
    ::poll(nullptr, 0, 10);
  }
  ASSERT_GT(st.st_size, 0) << "no log line in 10s";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "not accepted in 10s";
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  auto message = LineReader(conn->get()).decode();
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->type, "commit");
  std::string logged = *base::readFile(log);
  EXPECT_NE(logged.find("watchdog: accept on " + path_ + ": "), std::string::npos) << logged;
  EXPECT_NE(logged.find("; trying again every 100ms\n"), std::string::npos) << logged;
}

TEST_F(Channel, SendWithoutAWatchdogFailsAtOnce) {
  auto sent = send(base::Context::background(), Message{kCommit}, path_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "dial unix " + path_ + ": connect: no such file or directory");
}

}  // namespace
}  // namespace kelto::ipc
