// What the parts of the console's page API share (screens, jobs, terminals, file browsing, transfers,
// updates): the hub's agents as the parts see them, the page message being answered, and the interface
// each part gives the hub. Internal to the hub.
//
// THREAD-SAFETY: none of its own. The hub calls every member with its lock held; a part's members may
// therefore send to pages and agents (both only queue) but never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "devgw/agent_connection.h"
#include "devgw/viewer_hub.h"

namespace kelto::devgw {

// Frames waiting to go to an agent beyond which a page's message for it is refused, so that a page
// cannot pile up the gateway's memory behind a slow agent.
inline constexpr std::size_t kAgentBacklog = 64;

// One page message being acted on: its sender, the parsed object and the "req" to echo.
struct PageRequest {
  ViewerPage& page;
  const base::Json& message;
  std::string req;

  // Sends reply with "req" added when the message carried one.
  void answer(base::Json reply) const;
  // {"type":"error","error":text, "req"?, ...fields}.
  void error(const std::string& text, const base::Json& fields = base::Json::object()) const;
  // The message's text under key; "" when missing or not a text.
  std::string text(const char* key) const;
  // The text under key when it is a non-empty text, else nothing with the page told
  // "<what>: <key> must be a non-empty text".
  std::optional<std::string> requiredText(const char* what, const char* key,
                                          const base::Json& fields = base::Json::object()) const;
};

// {"type":"error","error":text, ...fields}, for a page that asked nothing.
std::string pageError(const std::string& text, const base::Json& fields = base::Json::object());

// What the parts need from the hub.
class PageHub {
 public:
  virtual ~PageHub() = default;
  // The connected agent that the page names key, or nullptr with the page told
  // "<what>: no agent "<key>" is connected".
  virtual std::shared_ptr<AgentConnection> connectedAgent(const PageRequest& request, const char* what,
                                                          const base::Json& fields = base::Json::object()) = 0;
  // The page's name for the agent's session; "" for one the hub does not know.
  virtual std::string keyOf(const AgentConnection& agent) const = 0;
  // Queues frame for the agent unless too many frames wait for it or it is gone; false with the page
  // told why.
  virtual bool sendToAgent(const PageRequest& request, AgentConnection& agent, std::string frame, const char* what,
                           const base::Json& fields = base::Json::object()) = 0;
  // Relays a message of an agent's data (output, a listing) to the page; when the page falls behind,
  // the agent is paused until the page has caught up.
  virtual void relay(ViewerPage& page, const AgentConnection& agent, std::string message) = 0;
  // Pauses the agent's reading for pauser (a page, a download's stream) until resume(pauser); the
  // agent reads again once nothing holds it.
  virtual void pause(const std::shared_ptr<AgentConnection>& agent, const void* pauser) = 0;
  virtual void resume(const void* pauser) = 0;
  // A fresh random id of 16 hex digits; "" with the page told why when the system has no randomness.
  virtual std::string newId(const PageRequest& request, const char* what) = 0;
  // The gateway's https URL, "" before the gateway has started.
  virtual const std::string& gatewayUrl() const = 0;
  virtual const ViewerOptions& options() const = 0;
  // Runs task with the hub's lock held after delay, unless the page is gone by then.
  virtual void after(ViewerPage& page, std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // task wrapped to run with the hub's lock held, and not at all once the page or the hub is gone;
  // for callbacks from elsewhere (an agent connection's writer). The wrapper must not be called with
  // the hub's lock held.
  virtual std::function<void()> guarded(ViewerPage& page, std::function<void()> task) = 0;
};

// One part of the page API. The hub offers each page message to every part until one takes its type,
// and each agent frame to the part that owns its id.
class PagePart {
 public:
  virtual ~PagePart() = default;
  // Acts on a message of the given type; false when the type is not this part's.
  virtual bool handle(const PageRequest& request, const std::string& type) = 0;
  // True when the agent's frame of that type, naming id, answers something of this part.
  virtual bool owns(const AgentConnection& agent, const std::string& type, const std::string& id) const = 0;
  // An owned frame, as the agent sent it (the part parses it).
  virtual void takeFrame(const AgentConnection& agent, const std::string& type, const std::string& id,
                         const std::string& frame) = 0;
  // A binary message of the page; false when it is not this part's to take.
  virtual bool handleBinary(ViewerPage&, std::string_view) { return false; }
  virtual void pageGone(ViewerPage& page) = 0;
  virtual void agentGone(const AgentConnection& agent) = 0;
};

class PageScreens : public PagePart {
 public:
  virtual std::size_t sessionCount() const = 0;
};

// The transfers, with the requests for the downloads' tickets (see ViewerHub).
class PageTransfers : public PagePart {
 public:
  virtual DownloadClaim claim(std::string_view ticket, std::shared_ptr<DownloadStream> stream,
                              const std::string& peer) = 0;
  virtual void written(const DownloadStream& stream, std::uint64_t total, bool drained) = 0;
  virtual void ended(const DownloadStream& stream, const std::string& error) = 0;
};

std::unique_ptr<PageScreens> makePageScreens(PageHub& hub);
std::unique_ptr<PagePart> makePageJobs(PageHub& hub);
std::unique_ptr<PagePart> makePageTerminals(PageHub& hub);
std::unique_ptr<PagePart> makePageBrowse(PageHub& hub);
std::unique_ptr<PageTransfers> makePageTransfers(PageHub& hub);
std::unique_ptr<PagePart> makePageUpdates(PageHub& hub);

// "agent <cn> disconnected", the reason every part gives for what an agent's leaving ended.
std::string agentGoneText(const AgentConnection& agent);
// The "exitCode" of an agent's job_result or term_exit: any integer it sent (a Windows status may be a
// large positive number); -1 for none.
base::Json exitCodeOf(const base::Json& frame);

}  // namespace kelto::devgw
