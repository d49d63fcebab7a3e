// A gateway end that misbehaves on purpose: a TCP listener on 127.0.0.1 whose connections a test
// drives byte by byte. TLS with a certificate from the development gateway's CA, a hand-made WebSocket
// upgrade and hand-made frames let a test stall, trickle, truncate or break any step; a connection can
// also be relayed to another listener, at full speed or trickling what comes back.
//
// THREAD-SAFETY: accept() may be called from any thread; one thread at a time drives a RawConnection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace kelto::devgw {
class CertAuthority;
}

namespace kelto::testing {

// WebSocket opcodes.
enum class WsOp : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// One frame as a server writes it (unmasked unless told). The length field says claimedLength when
// given, whatever the payload holds, so that a frame can promise more than it brings.
struct WsFrame {
  WsOp op = WsOp::Text;
  std::string_view payload;
  bool fin = true;
  bool masked = false;
  std::uint8_t rsv = 0;  // the three reserved bits, as bits 0-2
  std::optional<std::uint64_t> claimedLength;
};
std::string encodeFrame(const WsFrame& frame);

// One message from the agent, its fragments joined; a close frame's code and reason for Close.
struct WsMessage {
  WsOp op = WsOp::Text;
  std::string payload;
  int closeCode = 0;
  std::string closeReason;
};

class RawConnection {
 public:
  RawConnection(base::UniqueFd socket, std::shared_ptr<void> tlsContext);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Each call fails (false or nothing) once its time-out passes or the agent has ended the connection.
  // The server side of the TLS handshake; later writes and reads go through TLS.
  bool startTls(std::chrono::milliseconds timeout);
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // One byte, then gap, then the next, until all are written or the agent has gone.
  bool trickle(std::string_view bytes, std::chrono::milliseconds gap);
  // The upgrade request's head, up to and including the blank line.
  std::optional<std::string> readRequestHead(std::chrono::milliseconds timeout);
  // The 101 answer to a request head, with the key's accept value.
  static std::string upgradeAnswer(const std::string& requestHead);
  // TLS, the upgrade, then a challenge whose response is read and not checked, then auth_ok.
  bool openSession(std::chrono::milliseconds timeout);
  // The next data or close message; pings and pongs are skipped.
  std::optional<WsMessage> readMessage(std::chrono::milliseconds timeout);
  bool sendText(std::string_view text) { return write(encodeFrame({.op = WsOp::Text, .payload = text})); }
  // Reads and drops whatever comes until the agent ends the connection; its close message, if it sent
  // one. Nothing at the time-out.
  std::optional<WsMessage> awaitEnd(std::chrono::milliseconds timeout);
  // True once the agent has ended the connection; what it sent meanwhile is kept for the next read.
  bool ended();

  // Before TLS only: relays the connection to 127.0.0.1:port both ways until either side ends or stop
  // is requested; bytes coming back go one at a time with gap between them when gap is not zero.
  void relayTo(std::uint16_t port, std::stop_token stop, std::chrono::milliseconds gap = {});

 private:
  bool readSome(std::string& into, std::chrono::steady_clock::time_point deadline);
  bool readExact(std::size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);
  struct Tls;

  base::UniqueFd fd_;
  std::shared_ptr<void> tlsContext_;
  std::unique_ptr<Tls> tls_;
  std::string pending_;  // bytes read past what a call needed
  bool gone_ = false;
};

class RawPeer {
 public:
  explicit RawPeer(const devgw::CertAuthority& ca);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "wss://127.0.0.1:<port>/agent/connect"
  std::string url() const;
  // The agent's next TCP connection, nothing done on it yet; nullptr at the time-out.
  std::unique_ptr<RawConnection> accept(std::chrono::milliseconds timeout);

 private:
  base::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::shared_ptr<void> tlsContext_;
};

}  // namespace kelto::testing
