// The remote-desktop viewer's side of the gateway: the pages that presented the viewer token, the
// screen sessions they run on agents (the gateway picks every session id), and the relay of the
// signalling between a page and the agent of its session. A page's messages and the gateway's answers
// are JSON objects named by "type" (see web/viewer.js for the page's side).
//
// THREAD-SAFETY: every public member may be called from any thread (the gateway calls them on its io
// thread). ViewerPage::send() is called under the hub's lock: it must only queue.
#pragma once

#include <cstddef>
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
};

// One page's connection as the hub sees it.
class ViewerPage {
 public:
  virtual ~ViewerPage() = default;
  // Queues one text message for the page; a page too far behind is dropped by its connection.
  virtual void send(std::string message) = 0;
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
  // Acts on one message of an attached page; whatever is wrong with it is answered with an error
  // message, and the page goes on.
  void handle(ViewerPage& page, std::string_view message);
  // The page is gone: each of its sessions is stopped on its agent.
  void detach(ViewerPage& page);

  std::size_t pageCount() const;
  std::size_t sessionCount() const;

  void agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) override;
  // Takes the signal frames of the hub's own sessions; reads heartbeats for the host name but leaves
  // them, and every other frame, to the gateway.
  bool takeFrame(const AgentConnection& agent, const std::string& frame) override;
  void agentDisconnected(const AgentConnection& agent) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::devgw
