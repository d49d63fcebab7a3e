// The pages' side of the gateway, for the remote-desktop viewer and the web console: the pages that
// presented the token, the agents they see (connected and recently seen, with their metrics), and the
// dispatch of each page message to the part that acts on it: screen sessions, jobs, terminals, file
// browsing and transfers, updates (page_*.cpp; the gateway picks every id). A page's messages and the
// gateway's answers are JSON objects named by "type"; file bytes travel in binary messages that start
// with the transfer's number (4 bytes, big-endian).
//
// THREAD-SAFETY: every public member may be called from any thread (the gateway calls them on its io
// thread). The ViewerPage members are called under the hub's lock: they must only queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "devgw/gateway.h"

namespace kelto::devgw {

struct ViewerOptions {
  // What a page must present first; compared in constant time.
  std::string token;
  // Holds viewer.html, viewer.js and viewer.css.
  std::string webDir;
  // The gateway's data directory, where enrollment recorded each device's id.
  std::string dataDir;
  std::size_t maxPages = 16;
  std::size_t maxSessionsPerPage = 4;
  std::size_t maxJobsPerPage = 16;
  std::size_t maxTerminalsPerPage = 8;
  std::size_t maxTransfersPerPage = 4;
  // How long a disconnected agent stays listed, and how many such entries at most.
  std::chrono::milliseconds keepDisconnected{std::chrono::hours(1)};
  std::size_t maxDisconnected = 200;
  // Heartbeats kept per connected agent for a page that opens later.
  std::size_t metricsHistory = 300;
  // A stopped terminal whose exit does not come within this is reported ended.
  std::chrono::milliseconds terminalStopWait{std::chrono::seconds(5)};
};

// A page's queue beyond which the agents that feed it data are paused, and below which they resume.
inline constexpr std::size_t kPagePauseBytes = 8 << 20;
inline constexpr std::size_t kPageResumeBytes = 2 << 20;

// One page's connection as the hub sees it.
class ViewerPage {
 public:
  virtual ~ViewerPage() = default;
  // Queues one text message for the page; a page too far behind is dropped by its connection.
  virtual void send(std::string message) = 0;
  // Queues data relayed from an agent as one message, header then body (text or binary); it never
  // drops the page. True while the page's queue holds more than kPagePauseBytes: the connection then
  // calls ViewerHub::pageDrained() once it is below kPageResumeBytes.
  virtual bool sendData(std::string header, std::string body, bool binary) = 0;
  // Runs task on the gateway's thread after delay, unless the page's connection is gone by then.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // "address:port", for the log.
  virtual const std::string& peer() const = 0;
};

class ViewerHub final : public AgentObserver {
 public:
  explicit ViewerHub(ViewerOptions options);
  ~ViewerHub() override;
  ViewerHub(const ViewerHub&) = delete;
  ViewerHub& operator=(const ViewerHub&) = delete;

  const ViewerOptions& options() const;
  bool tokenMatches(std::string_view offered) const;

  // A page that presented the token joins and is sent the list of agents; false when the hub has
  // maxPages already.
  bool attach(ViewerPage& page);
  // Acts on one text message of an attached page; whatever is wrong with it is answered with an
  // error message, and the page goes on.
  void handle(ViewerPage& page, std::string_view message);
  // Acts on one binary message of an attached page: a piece of an upload.
  void handleBinary(ViewerPage& page, std::string_view message);
  // The page's queue fell below kPageResumeBytes: the agents paused for it read again.
  void pageDrained(ViewerPage& page);
  // The page is gone: each of its sessions is stopped on its agent.
  void detach(ViewerPage& page);

  std::size_t pageCount() const;
  std::size_t sessionCount() const;

  // The gateway's "https://host:port", for the addresses of stored builds; the gateway sets it when
  // it starts.
  void setGatewayUrl(std::string url);

  void agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) override;
  // Takes the frames that answer the pages (signals, job and terminal output, file operations); reads
  // heartbeats for the metrics but leaves them, and every other frame, to the gateway.
  bool takeFrame(const AgentConnection& agent, const std::string& frame) override;
  void agentDisconnected(const AgentConnection& agent) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelto::devgw
