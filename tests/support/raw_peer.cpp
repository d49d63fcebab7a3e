#include "raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "devgw/cert_authority.h"
#include "devgw/openssl_util.h"

namespace kelto::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Waits until fd is ready for events or the deadline passes; false at the deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
  }
}

SSL_CTX* ctxOf(const std::shared_ptr<void>& p) { return static_cast<SSL_CTX*>(p.get()); }

std::string headerValue(const std::string& head, std::string_view name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at > name.size() && ::strncasecmp(head.data() + at, name.data(), name.size()) == 0 &&
        head[at + name.size()] == ':') {
      size_t v = head.find_first_not_of(' ', at + name.size() + 1);
      return head.substr(v, head.find("\r\n", v) - v);
    }
  }
  return {};
}

}  // namespace

std::string encodeFrame(const WsFrame& f) {
  std::string out;
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | ((f.rsv & 7) << 4) | static_cast<std::uint8_t>(f.op)));
  std::uint64_t len = f.claimedLength.value_or(f.payload.size());
  std::uint8_t maskBit = f.masked ? 0x80 : 0;
  if (len < 126) {
    out.push_back(static_cast<char>(maskBit | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<char>(len >> s));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(len >> s));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (f.masked) out.append(key, 4);
  size_t at = out.size();
  out.append(f.payload);
  if (f.masked) {
    for (size_t i = at; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[(i - at) % 4]);
  }
  return out;
}

struct RawConnection::Tls {
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

RawConnection::RawConnection(base::UniqueFd socket, std::shared_ptr<void> tlsContext)
    : fd_(std::move(socket)), tlsContext_(std::move(tlsContext)) {}

RawConnection::~RawConnection() = default;

bool RawConnection::startTls(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  tls_ = std::make_unique<Tls>();
  tls_->ssl = SSL_new(ctxOf(tlsContext_));
  if (tls_->ssl == nullptr || SSL_set_fd(tls_->ssl, fd_.get()) != 1) return false;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_accept(tls_->ssl);
    if (rc == 1) return true;
    int err = SSL_get_error(tls_->ssl, rc);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0 || !waitFor(fd_.get(), events, deadline)) {
      gone_ = events == 0;
      return false;
    }
  }
}

bool RawConnection::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty() && !gone_) {
    if (tls_) {
      ERR_clear_error();
      int n = SSL_write(tls_->ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(tls_->ssl, n);
      short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0) gone_ = true;
      if (events == 0 || !waitFor(fd_.get(), events, deadline)) return false;
    } else {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) gone_ = true;
      if (gone_ || !waitFor(fd_.get(), POLLOUT, deadline)) return false;
    }
  }
  return bytes.empty();
}

bool RawConnection::trickle(std::string_view bytes, std::chrono::milliseconds gap) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!write(bytes.substr(i, 1)) || ended()) return false;
    std::this_thread::sleep_for(gap);  // the pace is the behaviour under test
  }
  return true;
}

bool RawConnection::readSome(std::string& into, Clock::time_point deadline) {
  char buf[64 * 1024];
  while (!gone_) {
    if (tls_) {
      ERR_clear_error();
      int n = SSL_read(tls_->ssl, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return true;
      }
      int err = SSL_get_error(tls_->ssl, n);
      short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0) gone_ = true;
      if (events == 0 || !waitFor(fd_.get(), events, deadline)) return false;
    } else {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) gone_ = true;
      if (gone_ || !waitFor(fd_.get(), POLLIN, deadline)) return false;
    }
  }
  return false;
}

bool RawConnection::readExact(std::size_t n, std::string& out, Clock::time_point deadline) {
  while (pending_.size() < n) {
    if (!readSome(pending_, deadline)) return false;
  }
  out.assign(pending_, 0, n);
  pending_.erase(0, n);
  return true;
}

std::optional<std::string> RawConnection::readRequestHead(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(pending_, deadline)) return std::nullopt;
  }
  std::string head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  return head;
}

std::string RawConnection::upgradeAnswer(const std::string& requestHead) {
  std::string key = headerValue(requestHead, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         base::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "\r\n\r\n";
}

bool RawConnection::openSession(std::chrono::milliseconds timeout) {
  if (!startTls(timeout)) return false;
  auto head = readRequestHead(timeout);
  if (!head || !write(upgradeAnswer(*head))) return false;
  if (!sendText(R"({"type":"auth_challenge","nonce":"raw-peer"})")) return false;
  auto response = readMessage(timeout);
  return response && response->op == WsOp::Text && sendText(R"({"type":"auth_ok"})");
}

std::optional<WsMessage> RawConnection::readMessage(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  WsMessage message;
  bool started = false;
  for (;;) {
    std::string head;
    if (!readExact(2, head, deadline)) return std::nullopt;
    auto b0 = static_cast<std::uint8_t>(head[0]);
    auto b1 = static_cast<std::uint8_t>(head[1]);
    std::uint64_t len = b1 & 0x7F;
    if (len >= 126) {
      std::string ext;
      if (!readExact(len == 126 ? 2 : 8, ext, deadline)) return std::nullopt;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    std::string key;
    if ((b1 & 0x80) != 0 && !readExact(4, key, deadline)) return std::nullopt;
    std::string payload;
    if (!readExact(len, payload, deadline)) return std::nullopt;
    if (!key.empty()) {
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(payload[k] ^ key[k % 4]);
    }
    auto op = static_cast<WsOp>(b0 & 0x0F);
    if (op == WsOp::Ping || op == WsOp::Pong) continue;
    if (op == WsOp::Close) {
      WsMessage close{.op = WsOp::Close};
      if (payload.size() >= 2) {
        close.closeCode = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
        close.closeReason = payload.substr(2);
      }
      return close;
    }
    if (!started) {
      message.op = op;
      started = true;
    }
    message.payload += payload;
    if ((b0 & 0x80) != 0) return message;
  }
}

std::optional<WsMessage> RawConnection::awaitEnd(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  WsMessage last{.op = WsOp::Close};
  while (!gone_ && Clock::now() < deadline) {
    auto m = readMessage(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (m && m->op == WsOp::Close) last = *m;
  }
  if (!gone_) return std::nullopt;
  return last;
}

bool RawConnection::ended() {
  // What comes meanwhile is kept for later reads: a close from the agent among it.
  if (!gone_) readSome(pending_, Clock::now());
  return gone_;
}

void RawConnection::relayTo(std::uint16_t port, std::stop_token stop, std::chrono::milliseconds gap) {
  base::UniqueFd up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!up || ::connect(up.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  std::string back;  // from the far side, not yet passed on
  auto nextByte = Clock::now();
  char buf[64 * 1024];
  while (!stop.stop_requested()) {
    int wait = 100;
    if (!back.empty()) {
      wait = gap.count() == 0 ? 0 : std::min(wait, msUntil(nextByte));
    }
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {up.get(), POLLIN, 0}};
    if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n > 0 && ::send(up.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::recv(up.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      back.append(buf, static_cast<size_t>(n));
    }
    if (!back.empty() && Clock::now() >= nextByte) {
      size_t take = gap.count() == 0 ? back.size() : 1;
      ssize_t n = ::send(fd_.get(), back.data(), take, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return;
      if (n > 0) back.erase(0, static_cast<size_t>(n));
      nextByte = Clock::now() + gap;
    }
  }
}

RawPeer::RawPeer(const devgw::CertAuthority& ca) {
  // A write to an agent that has gone must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  auto server = ca.issueServerCert();
  if (!server) throw std::runtime_error("issue the raw peer's certificate: " + server.error().message());
  auto cert = devgw::certFromPem(server->certPem);
  auto key = devgw::keyFromPem(server->keyPem);
  if (!cert || !key) throw std::runtime_error("load the raw peer's certificate");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  tlsContext_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  if (SSL_CTX_use_certificate(ctx, cert->get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) {
    throw std::runtime_error("use the raw peer's certificate");
  }

  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 16) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

RawPeer::~RawPeer() = default;

std::string RawPeer::url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/agent/connect"; }

std::unique_ptr<RawConnection> RawPeer::accept(std::chrono::milliseconds timeout) {
  if (!waitFor(listener_.get(), POLLIN, Clock::now() + timeout)) return nullptr;
  base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) return nullptr;
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<RawConnection>(std::move(fd), tlsContext_);
}

}  // namespace kelto::testing
