// One authenticated agent session on the development gateway, as the tests see it: who the agent
// is, every frame it sent, and the means to send it frames, stall it, close or drop it.
//
// THREAD-SAFETY: every public member may be called from any thread. The members under "For the
// session" are called by the gateway's io thread only; the session's wake callback runs under this
// object's lock and must only post work to the io thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelto::devgw {

// code 0: the connection ended without a close frame from the agent.
struct CloseStatus {
  int code = 0;
  std::string reason;
};

// Who authenticated: the certificate's common name and what the agent said about itself (each text
// empty when the agent left it out).
struct AgentIdentity {
  std::string commonName;
  std::string role;
  std::string version;
  std::string watchdogVersion;
};

class AgentConnection {
 public:
  // keepFrames false: received frames are not stored (a program that never collects them). address:
  // where the agent connected from, "ip:port".
  AgentConnection(AgentIdentity identity, std::string authResponse, bool keepFrames = true,
                  std::string address = "");

  const std::string& commonName() const { return identity_.commonName; }
  const std::string& role() const { return identity_.role; }
  const std::string& version() const { return identity_.version; }
  const std::string& watchdogVersion() const { return identity_.watchdogVersion; }
  // The raw auth_response JSON text as received.
  const std::string& authResponse() const { return authResponse_; }
  const std::string& address() const { return address_; }

  // One text message; false once the connection is over or a close or abort was asked for.
  bool send(std::string frame);
  // As send(); written() runs once the session's writer has taken the frame for the socket (on the
  // gateway's io thread, under no lock of this object), and never when the connection ends first.
  bool send(std::string frame, std::function<void()> written);
  // One binary message; as send().
  bool sendBinary(std::string frame);

  // Waits until fewer than limit messages wait to be sent, so a large transfer can pace itself; false
  // at the timeout or once the connection is over.
  bool awaitOutgoingBelow(std::size_t limit, std::chrono::milliseconds timeout);
  // Bytes of the messages waiting to be sent.
  std::size_t outgoingBytes() const;
  // True once the session has ended.
  bool finished() const;

  // Returns and removes the oldest not-yet-returned frame whose JSON "type" is in types (empty: any
  // type), or nothing at the timeout. Each frame is returned once.
  std::optional<std::string> awaitFrame(std::vector<std::string> types, std::chrono::milliseconds timeout);
  // Every frame received so far, returned or not, in arrival order.
  std::vector<std::string> receivedFrames() const;

  // While paused the gateway starts no read, so the agent's writes back up. A read already under way
  // still delivers its one message.
  void pauseReading(bool paused);
  // True once reading is paused (or resumed, as paused says); false at the timeout.
  bool awaitReadingPaused(bool paused, std::chrono::milliseconds timeout);
  // A WebSocket close from the gateway's side, sent after the frames already queued.
  void close(int code, std::string reason);
  // Drops the TCP connection at once, without a close frame.
  void abort();
  // How the agent's side ended the connection; nothing at the timeout.
  std::optional<CloseStatus> awaitClosed(std::chrono::milliseconds timeout);

  // For the session.
  struct Outgoing {
    enum class Kind { Text, Binary, Close } kind = Kind::Text;
    std::string data;  // the message, or the close reason
    int closeCode = 0;
    std::function<void()> written;
  };
  void attach(std::function<void()> wake);
  std::optional<Outgoing> takeOutgoing();
  bool readingPaused() const;
  bool abortRequested() const;
  void record(std::string frame);
  // The session is over: later sends fail, waiters wake up.
  void finish(CloseStatus status);

 private:
  struct Received {
    std::string text;
    std::string type;
    bool returned = false;
  };
  bool enqueue(Outgoing item);
  void wakeLocked();

  const AgentIdentity identity_;
  const std::string authResponse_;
  const bool keepFrames_;
  const std::string address_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::size_t firstUnreturned_ = 0;  // no frame before it is still to be returned
  std::deque<Outgoing> outgoing_;
  std::size_t outgoingBytes_ = 0;
  std::function<void()> wake_;
  bool paused_ = false;
  bool closing_ = false;  // close() or abort() asked for: nothing more is sent
  bool abort_ = false;
  std::optional<CloseStatus> closed_;
};

}  // namespace kelto::devgw
