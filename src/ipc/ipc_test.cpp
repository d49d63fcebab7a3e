#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "ipc/channel.h"
#include "ipc/message.h"

namespace kelto::ipc {
namespace {

TEST(Message, EncodedLines) {
  EXPECT_EQ(encodeLine(Message{kCommit}), "{\"type\":\"commit\"}\n");
  EXPECT_EQ(encodeLine(Message{kCommit}).size(), 18u);
  EXPECT_EQ(encodeLine(Message{kStageUpdate, "1.3.0", "https://h/a", "ab12", ""}),
            "{\"type\":\"stage-update\",\"version\":\"1.3.0\",\"url\":\"https://h/a\",\"sha256\":\"ab12\"}\n");
}

TEST(Message, DecodedLines) {
  struct Case {
    std::string line;
    std::string type;  // empty: an error is expected
    std::string error;
  } cases[] = {
      {"{\"type\":\"commit\"}\n", "commit", ""},
      {"{\"type\":\"commit\"}\r\n", "commit", ""},
      {"{\"type\":\"commit\"}", "commit", ""},
      {"{\"type\":\"commit\",\"extra\":[1]}\n", "commit", ""},
      {"{}\n", "", "ipc: message missing type"},
      {"not json\n", "", "ipc: decode: invalid JSON"},
      {"{\"type\":5}\n", "", "ipc: decode: json: field type is not a string"},
  };
  for (const auto& c : cases) {
    auto m = decodeLine(c.line);
    if (c.type.empty()) {
      ASSERT_FALSE(m) << c.line;
      EXPECT_EQ(m.error().message(), c.error);
    } else {
      ASSERT_TRUE(m) << c.line << m.error().message();
      EXPECT_EQ(m->type, c.type);
    }
  }
}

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

  if (::getuid() == 0) {
    // A peer that is not root is turned away: its connection is closed before anything is read.
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::chmod(path_.c_str(), 0666);  // not possible as nobody; the directory stays closed too
      auto fd = dial(base::Context::background(), path_);
      ::_exit(fd ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "nobody cannot even reach the socket";
  }

  auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
  auto fd = dial(base::Context::background(), path_);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(encode(fd->get(), Message{kStageUpdate, "2.0.0", "u", "s", "g"}));
  ASSERT_TRUE(encode(fd->get(), Message{kCommit}));
  fd->reset();

  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  LineReader reader(conn->get());
  auto first = reader.decode();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "stage-update");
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

TEST_F(Channel, SendWithoutAWatchdogFailsAtOnce) {
  auto sent = send(base::Context::background(), Message{kCommit}, path_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "dial unix " + path_ + ": connect: no such file or directory");
}

}  // namespace
}  // namespace kelto::ipc
