// The remote session manager: turns the gateway's remote-desktop requests into WebRTC peer
// connections, one per session id, each with its own driver that makes the video and takes the
// viewer's input. This side always offers.
//
// THREAD-SAFETY: start, signal and stop may be called from any thread, one at a time (the gateway
// session's reader calls them). The table lock is held only for table access. emit is called from
// webrtcbin's threads and from the caller's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "remote/session_driver.h"

namespace kelto::remote {

class WebRtcPeer;

// Sends one signalling payload (JSON text) of a session to the viewer.
using Emit = std::function<void(const std::string& sessionId, const std::string& payload)>;

class Manager {
 public:
  using DriverFactory = std::function<std::shared_ptr<SessionDriver>()>;

  // newDriver: the driver of each session; by default newSessionDriver.
  explicit Manager(DriverFactory newDriver = {});
  // Ends every session.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Builds the session's connection and sends its offer, then its candidates, through emit. A
  // session id already live is replaced. Failures leave no session behind and send nothing.
  void start(const base::ContextPtr& ctx, const std::string& sessionId, const std::string& iceServers, Emit emit);
  // Applies the viewer's answer or candidate; anything else, or an unknown session, is ignored.
  void signal(const std::string& sessionId, const std::string& signal);
  void stop(const std::string& sessionId);

 private:
  struct Peer {
    std::shared_ptr<WebRtcPeer> pc;
    base::ContextPtr streamCtx;
    std::thread streamTask;
  };
  void close(std::unique_ptr<Peer> peer);

  DriverFactory newDriver_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Peer>> peers_;
};

// The driver for this process: with a display, capture, encode and inject here; without one (a
// service), run the capture helper in the active graphical session.
std::shared_ptr<SessionDriver> newSessionDriver();
// True when the process cannot reach the user's screen itself: on Windows it runs in session 0 (a
// service); elsewhere it has no display of its own (no DISPLAY).
bool inServiceSession();
// Captures and encodes the screen into track until ctx ends.
void streamInProcess(const base::ContextPtr& ctx, VideoTrack& track);

}  // namespace kelto::remote
