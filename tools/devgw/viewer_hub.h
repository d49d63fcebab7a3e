// The pages' side of the gateway, for the remote-desktop viewer and the web console: the pages that
// presented the token, the agents they see (connected and recently seen, with their metrics), and the
// dispatch of each page message to the part that acts on it: screen sessions, jobs, terminals, file
// browsing and transfers, updates (page_*.cpp; the gateway picks every id). A page's messages and the
// gateway's answers are JSON objects named by "type"; the bytes of an upload travel in binary messages
// that start with the transfer's number (4 bytes, big-endian). A download's bytes go to the browser's
// own download manager instead: the page is given a one-time address (a ticket) whose GET, taken by
// the gateway's HTTP session, starts the agent's read and carries the bytes (DownloadStream).
//
// THREAD-SAFETY: every public member may be called from any thread (the gateway calls them on its io
// thread). The ViewerPage members are called under the hub's lock: they must only queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // A download's ticket that no request took within this lapses, and the download ends.
  std::chrono::milliseconds downloadTicketLifetime{std::chrono::seconds(60)};
  // A fetched download whose agent sends nothing for this long, while the browser is not holding it
  // back, ends (a read stuck on a hung file system, say).
  std::chrono::milliseconds downloadAgentSilence{std::chrono::seconds(60)};
};

// Where a download's ticket is fetched: this, then the ticket (32 hexadecimal digits).
inline constexpr std::string_view kDownloadPath = "/console/download/";

// A page's queue beyond which the agents that feed it data are paused, and below which they resume.
inline constexpr std::size_t kPagePauseBytes = 8 << 20;
inline constexpr std::size_t kPageResumeBytes = 2 << 20;

// One page's connection as the hub sees it.
class ViewerPage {
 public:
  virtual ~ViewerPage() = default;
  // Queues one text message for the page; a page too far behind is dropped by its connection.
  virtual void send(std::string message) = 0;
  // Queues a text message of data relayed from an agent; it never drops the page. True while the
  // page's queue holds more than kPagePauseBytes: the connection then calls ViewerHub::pageDrained()
  // once it is below kPageResumeBytes.
  virtual bool sendData(std::string message) = 0;
  // Runs task on the gateway's thread after delay, unless the page's connection is gone by then.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // "address:port", for the log.
  virtual const std::string& peer() const = 0;
};

// The bytes of one download on their way from the agent to the browser's request for its ticket: the
// hub queues the agent's decoded chunks and the read's end, the request's session takes them and
// writes them as the response's body.
//
// THREAD-SAFETY: every member may be called from any thread. The wake callback runs under this
// object's lock and must only post work.
class DownloadStream {
 public:
  enum class State { Open, Done, Failed };

  // The hub's side. Queues the bytes for the response; true while more than kPagePauseBytes wait
  // (queued or being written): the session then tells the hub once they are below kPageResumeBytes.
  bool push(std::string bytes);
  // The agent's read is over: the session writes what is queued, then the end of the response.
  void finish();
  // The response is cut short: what is queued is dropped and the connection closed without the
  // response's end, so that the browser marks the download failed.
  void abort();

  // The session's side. wake runs when there is something to take.
  void attach(std::function<void()> wake);
  // Moves the queued pieces to the end of out; the stream's state (Failed: out is left alone).
  State take(std::vector<std::string>& out);
  // n of the bytes taken went out; true when the stream was over kPagePauseBytes and is below
  // kPageResumeBytes now.
  bool wrote(std::size_t n);

 private:
  void wakeLocked();

  std::mutex mu_;
  std::vector<std::string> queue_;
  std::size_t pending_ = 0;  // queued, or taken and not yet written
  bool congested_ = false;
  State state_ = State::Open;
  std::function<void()> wake_;
};

// How a request for a download's ticket is answered.
struct DownloadClaim {
  int status = 404;   // 200: the agent's read is started and feeds the stream
  std::string name;   // the file's base name, for the response's Content-Disposition
  std::string error;  // why not, for the log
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

  // The request of peer for a download's ticket (kDownloadPath's tail): a ticket that a page holds
  // unused starts the download, its bytes going to stream. Any other ticket is refused (404).
  DownloadClaim claimDownload(std::string_view ticket, std::shared_ptr<DownloadStream> stream, const std::string& peer);
  // The session has written total bytes of the stream's body; drained as DownloadStream::wrote said.
  void downloadWritten(const DownloadStream& stream, std::uint64_t total, bool drained);
  // The session's response is over: error is empty when its end went out whole.
  void downloadEnded(const DownloadStream& stream, const std::string& error);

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
