#include "devgw/viewer_hub.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "devgw/agent_connection.h"
#include "devgw/console_routes.h"
#include "devgw/device_registry.h"
#include "devgw/openssl_util.h"

namespace kelto::devgw {

namespace {

using base::Json;
using base::str;

// Signal and heartbeat frames are a few kilobytes; file chunks, which are not parsed here, are larger.
constexpr std::size_t kParseLimit = 64 * 1024;
// Frames waiting to go to an agent beyond which a page's message for it is refused, and the largest
// signal a page may send (an SDP is a few kilobytes), so that a page cannot pile up the gateway's
// memory behind a slow agent.
constexpr std::size_t kAgentBacklog = 64;
constexpr std::size_t kSignalLimit = 64 * 1024;

std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string errorMessage(const std::string& text, const std::string& sessionId = "") {
  Json message{{"type", "error"}, {"error", text}};
  base::putIfNotEmpty(message, "sessionId", sessionId);
  return base::dumpJson(message);
}

std::string stoppedMessage(const std::string& sessionId, const std::string& reason) {
  return base::dumpJson(Json{{"type", "stopped"}, {"sessionId", sessionId}, {"reason", reason}});
}

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct ViewerHub::Impl {
  struct Agent {
    std::shared_ptr<AgentConnection> conn;
    std::string key;  // the page's name for this connection: one agent may connect twice (two roles)
    std::string hostname;
    std::string deviceId;
    std::int64_t connectedAt = 0;  // Unix milliseconds
  };
  struct Session {
    ViewerPage* page;
    std::shared_ptr<AgentConnection> agent;
  };

  explicit Impl(ViewerOptions opts)
      : options(std::move(opts)), tokenDigest(sha256(options.token)), devices(options.dataDir) {}

  // The members below are called with mu held.
  bool attached(const ViewerPage& page) const {
    return std::find(pages.begin(), pages.end(), &page) != pages.end();
  }
  Agent* agentByKey(const std::string& key) {
    for (Agent& a : agents) {
      if (a.key == key) return &a;
    }
    return nullptr;
  }
  Agent* agentOf(const AgentConnection& conn) {
    for (Agent& a : agents) {
      if (a.conn.get() == &conn) return &a;
    }
    return nullptr;
  }
  std::string agentsMessage() const;
  void broadcastAgents() const;
  // The page's session named in the message, or nothing with the page told why.
  Session* ownSession(ViewerPage& page, const Json& message, const char* what, std::string& id);
  bool sendToAgent(ViewerPage& page, AgentConnection& agent, std::string frame, const char* what,
                   const std::string& sessionId);
  void start(ViewerPage& page, const Json& message);
  void signal(ViewerPage& page, const Json& message);
  void stop(ViewerPage& page, const Json& message);

  const ViewerOptions options;
  const std::string tokenDigest;
  DeviceRegistry devices;

  mutable std::mutex mu;
  std::vector<Agent> agents;  // in order of authentication
  std::vector<ViewerPage*> pages;
  std::map<std::string, Session> sessions;
  std::uint64_t lastAgentKey = 0;
};

std::string ViewerHub::Impl::agentsMessage() const {
  Json list = Json::array();
  for (const Agent& a : agents) {
    list.push_back(Json{{"key", a.key},
                        {"hostname", a.hostname},
                        {"deviceId", a.deviceId},
                        {"commonName", a.conn->commonName()},
                        {"role", a.conn->role()},
                        {"version", a.conn->version()},
                        {"connectedAt", a.connectedAt}});
  }
  return base::dumpJson(Json{{"type", "agents"}, {"agents", std::move(list)}});
}

void ViewerHub::Impl::broadcastAgents() const {
  const std::string message = agentsMessage();
  for (ViewerPage* page : pages) page->send(message);
}

ViewerHub::Impl::Session* ViewerHub::Impl::ownSession(ViewerPage& page, const Json& message, const char* what,
                                                      std::string& id) {
  id = jsonText(message, "sessionId");
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second.page != &page) {
    page.send(errorMessage(str(what, ": no session ", base::quote(id), " of this page"), id));
    return nullptr;
  }
  return &it->second;
}

bool ViewerHub::Impl::sendToAgent(ViewerPage& page, AgentConnection& agent, std::string frame, const char* what,
                                  const std::string& sessionId) {
  using namespace std::chrono_literals;
  if (!agent.awaitOutgoingBelow(kAgentBacklog, 0ms)) {
    const bool over = agent.finished();
    page.send(errorMessage(str(what, ": agent ", agent.commonName(),
                               over ? " has disconnected" : " is not keeping up; message dropped"),
                           sessionId));
    return false;
  }
  if (!agent.send(std::move(frame))) {
    page.send(errorMessage(str(what, ": agent ", agent.commonName(), " has disconnected"), sessionId));
    return false;
  }
  return true;
}

void ViewerHub::Impl::start(ViewerPage& page, const Json& message) {
  Json iceServers = Json::array();
  if (auto it = message.find("iceServers"); it != message.end() && !it->is_null()) {
    if (!it->is_array()) {
      page.send(errorMessage("start: iceServers must be an array"));
      return;
    }
    iceServers = *it;
  }

  // A session of the page's own started again: the agent replaces it and sends a new offer.
  if (message.contains("sessionId")) {
    std::string id;
    Session* session = ownSession(page, message, "start", id);
    if (session == nullptr) return;
    Json frame{{"type", "session_start"}, {"sessionId", id}, {"iceServers", iceServers}};
    if (!sendToAgent(page, *session->agent, base::dumpJson(frame), "start", id)) return;
    const Agent* agent = agentOf(*session->agent);
    page.send(base::dumpJson(
        Json{{"type", "started"}, {"sessionId", id}, {"agent", agent ? agent->key : ""}, {"restarted", true}}));
    base::log::print(str("devgw: viewer ", page.peer(), " restarted screen session ", id, " on agent ",
                         session->agent->commonName()));
    return;
  }

  const std::string key = jsonText(message, "agent");
  Agent* agent = agentByKey(key);
  if (agent == nullptr) {
    page.send(errorMessage(str("start: no agent ", base::quote(key), " is connected")));
    return;
  }
  const auto own = std::count_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.second.page == &page; });
  if (static_cast<std::size_t>(own) >= options.maxSessionsPerPage) {
    page.send(errorMessage(str("start: this page runs ", own, " sessions already, the most it may")));
    return;
  }
  auto id = randomHex(8);
  if (!id) {
    page.send(errorMessage("start: " + id.error().message()));
    return;
  }
  Json frame{{"type", "session_start"}, {"sessionId", *id}, {"iceServers", iceServers}};
  if (!sendToAgent(page, *agent->conn, base::dumpJson(frame), "start", *id)) return;
  sessions[*id] = Session{&page, agent->conn};
  page.send(base::dumpJson(Json{{"type", "started"}, {"sessionId", *id}, {"agent", key}, {"restarted", false}}));
  base::log::print(str("devgw: viewer ", page.peer(), " started screen session ", *id, " on agent ",
                       agent->conn->commonName()));
}

void ViewerHub::Impl::signal(ViewerPage& page, const Json& message) {
  std::string id;
  Session* session = ownSession(page, message, "signal", id);
  if (session == nullptr) return;
  auto payload = message.find("signal");
  if (payload == message.end() || !payload->is_object()) {
    page.send(errorMessage("signal: signal must be an object", id));
    return;
  }
  std::string frame = base::dumpJson(Json{{"type", "signal"}, {"sessionId", id}, {"signal", *payload}});
  if (frame.size() > kSignalLimit) {
    page.send(errorMessage(str("signal: larger than ", kSignalLimit, " bytes"), id));
    return;
  }
  sendToAgent(page, *session->agent, std::move(frame), "signal", id);
}

void ViewerHub::Impl::stop(ViewerPage& page, const Json& message) {
  std::string id;
  Session* session = ownSession(page, message, "stop", id);
  if (session == nullptr) return;
  // Sent even to an agent that lags: a stop frees the agent's capture and encoder.
  session->agent->send(base::dumpJson(Json{{"type", "session_stop"}, {"sessionId", id}}));
  base::log::print(str("devgw: viewer ", page.peer(), " stopped screen session ", id, " on agent ",
                       session->agent->commonName()));
  sessions.erase(id);
  page.send(stoppedMessage(id, "stopped by the viewer"));
}

ViewerHub::ViewerHub(ViewerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ViewerHub::~ViewerHub() = default;

const ViewerOptions& ViewerHub::options() const { return impl_->options; }

bool ViewerHub::tokenMatches(std::string_view offered) const {
  // Digests of equal length, so neither the time nor an early length check tells how much matched.
  if (impl_->options.token.empty()) return false;
  const std::string digest = sha256(offered);
  return digest.size() == impl_->tokenDigest.size() && !digest.empty() &&
         CRYPTO_memcmp(digest.data(), impl_->tokenDigest.data(), digest.size()) == 0;
}

bool ViewerHub::attach(ViewerPage& page) {
  std::lock_guard lock(impl_->mu);
  if (impl_->attached(page)) return true;
  if (impl_->pages.size() >= impl_->options.maxPages) return false;
  impl_->pages.push_back(&page);
  page.send(impl_->agentsMessage());
  return true;
}

void ViewerHub::handle(ViewerPage& page, std::string_view text) {
  auto message = base::parseJsonObject(text);
  std::lock_guard lock(impl_->mu);
  if (!impl_->attached(page)) return;
  if (!message) {
    page.send(errorMessage("read message: " + message.error().message()));
    return;
  }
  const std::string type = jsonText(*message, "type");
  if (type == "start") return impl_->start(page, *message);
  if (type == "signal") return impl_->signal(page, *message);
  if (type == "stop") return impl_->stop(page, *message);
  page.send(errorMessage(str("unknown message type ", base::quote(type))));
}

void ViewerHub::detach(ViewerPage& page) {
  std::lock_guard lock(impl_->mu);
  std::erase(impl_->pages, &page);
  for (auto it = impl_->sessions.begin(); it != impl_->sessions.end();) {
    if (it->second.page != &page) {
      ++it;
      continue;
    }
    it->second.agent->send(base::dumpJson(Json{{"type", "session_stop"}, {"sessionId", it->first}}));
    base::log::print(str("devgw: viewer ", page.peer(), " gone: stopped screen session ", it->first, " on agent ",
                         it->second.agent->commonName()));
    it = impl_->sessions.erase(it);
  }
}

std::size_t ViewerHub::pageCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pages.size();
}

std::size_t ViewerHub::sessionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

void ViewerHub::agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) {
  std::string certPem;
  if (auto response = base::parseJsonObject(agent->authResponse())) certPem = jsonText(*response, "cert");
  // Read before taking the lock: it reads a file.
  auto device = impl_->devices.lookup(certPem);
  std::lock_guard lock(impl_->mu);
  Impl::Agent entry{agent, str("a", ++impl_->lastAgentKey), agent->commonName(), "", unixMillis()};
  if (device) {
    entry.deviceId = device->deviceId;
    if (!device->hostname.empty()) entry.hostname = device->hostname;
  }
  impl_->agents.push_back(std::move(entry));
  impl_->broadcastAgents();
}

bool ViewerHub::takeFrame(const AgentConnection& agent, const std::string& frame) {
  if (frame.size() > kParseLimit) return false;
  auto json = base::parseJsonObject(frame);
  if (!json) return false;
  const std::string type = jsonText(*json, "type");
  if (type != "signal" && type != "heartbeat") return false;
  std::lock_guard lock(impl_->mu);
  if (type == "heartbeat") {
    Impl::Agent* entry = impl_->agentOf(agent);
    auto metrics = json->find("metrics");
    if (entry == nullptr || metrics == json->end() || !metrics->is_object()) return false;
    const std::string hostname = jsonText(*metrics, "hostname");
    if (!hostname.empty() && hostname != entry->hostname) {
      entry->hostname = hostname;
      impl_->broadcastAgents();
    }
    return false;
  }
  const std::string id = jsonText(*json, "sessionId");
  auto it = impl_->sessions.find(id);
  if (it == impl_->sessions.end() || it->second.agent.get() != &agent) return false;
  auto payload = json->find("signal");
  it->second.page->send(base::dumpJson(
      Json{{"type", "signal"}, {"sessionId", id}, {"signal", payload != json->end() ? *payload : Json()}}));
  return true;
}

void ViewerHub::agentDisconnected(const AgentConnection& agent) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->agents, [&](const Impl::Agent& a) { return a.conn.get() == &agent; });
  for (auto it = impl_->sessions.begin(); it != impl_->sessions.end();) {
    if (it->second.agent.get() != &agent) {
      ++it;
      continue;
    }
    it->second.page->send(stoppedMessage(it->first, str("agent ", agent.commonName(), " disconnected")));
    base::log::print(str("devgw: screen session ", it->first, " of viewer ", it->second.page->peer(),
                         " ended: agent ", agent.commonName(), " disconnected"));
    it = impl_->sessions.erase(it);
  }
  impl_->broadcastAgents();
}

}  // namespace kelto::devgw
