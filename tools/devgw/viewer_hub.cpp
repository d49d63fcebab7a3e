#include "devgw/viewer_hub.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "devgw/agent_connection.h"
#include "devgw/build_store.h"
#include "devgw/console_routes.h"
#include "devgw/device_registry.h"
#include "devgw/openssl_util.h"
#include "devgw/page_api.h"

namespace kelto::devgw {

namespace {

using base::Json;
using base::str;

// Frames of this size or less are parsed to find their type and id when a look at the agent's compact
// layout does not find them; heartbeats are parsed up to the larger size.
constexpr std::size_t kParseLimit = 64 * 1024;
constexpr std::size_t kHeartbeatLimit = 1 << 20;
// The metrics kept per agent for pages that open later, in bytes besides their number: an agent that
// sends large heartbeats keeps fewer of them, not more memory.
constexpr std::size_t kHistoryBytes = 1 << 20;

std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text of the first "key":"..." in a frame written compactly, as the agent writes them, so that a
// large frame that answers nothing of the pages is not parsed; nothing when it is not there so plainly
// (no such key, a space, an escape). Only a hint: whoever takes the frame parses it.
std::optional<std::string_view> peekText(std::string_view frame, std::string_view key) {
  std::string pattern;
  pattern.reserve(key.size() + 5);
  pattern.append("\"").append(key).append("\":\"");
  const auto at = frame.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + pattern.size();
  const auto end = frame.find_first_of("\"\\", start);
  if (end == std::string_view::npos || frame[end] != '"') return std::nullopt;
  return frame.substr(start, end - start);
}

// The key that names what an agent's frame answers; empty for frames that answer nothing.
const char* idKeyOf(std::string_view type) {
  if (type == "job_output" || type == "job_result") return "jobId";
  if (type == "term_stdout" || type == "term_stderr" || type == "term_exit" || type == "signal") return "sessionId";
  if (type == "fs_result" || type == "fs_chunk" || type == "fs_end") return "opId";
  return "";
}

}  // namespace

bool DownloadStream::push(std::string bytes) {
  std::lock_guard lock(mu_);
  if (state_ != State::Open) return false;
  pending_ += bytes.size();
  queue_.push_back(std::move(bytes));
  if (pending_ > kPagePauseBytes) congested_ = true;
  wakeLocked();
  return congested_;
}

void DownloadStream::finish() {
  std::lock_guard lock(mu_);
  if (state_ != State::Open) return;
  state_ = State::Done;
  wakeLocked();
}

void DownloadStream::abort() {
  std::lock_guard lock(mu_);
  if (state_ == State::Failed) return;
  state_ = State::Failed;
  queue_.clear();
  wakeLocked();
}

void DownloadStream::attach(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  wakeLocked();
}

DownloadStream::State DownloadStream::take(std::vector<std::string>& out) {
  std::lock_guard lock(mu_);
  if (state_ == State::Failed) return state_;
  if (out.empty()) {
    out.swap(queue_);
  } else {
    for (auto& piece : queue_) out.push_back(std::move(piece));
    queue_.clear();
  }
  return state_;
}

bool DownloadStream::wrote(std::size_t n) {
  std::lock_guard lock(mu_);
  pending_ -= std::min(n, pending_);
  if (!congested_ || pending_ >= kPageResumeBytes) return false;
  congested_ = false;
  return true;
}

void DownloadStream::wakeLocked() {
  if (wake_) wake_();
}

void PageRequest::answer(Json reply) const {
  if (!req.empty()) reply["req"] = req;
  page.send(base::dumpJson(reply));
}

void PageRequest::error(const std::string& text, const Json& fields) const {
  Json message{{"type", "error"}, {"error", text}};
  if (!req.empty()) message["req"] = req;
  for (const auto& [key, value] : fields.items()) message[key] = value;
  page.send(base::dumpJson(message));
}

std::string PageRequest::text(const char* key) const { return jsonText(message, key); }

std::optional<std::string> PageRequest::requiredText(const char* what, const char* key, const Json& fields) const {
  std::string value = text(key);
  if (value.empty()) {
    error(str(what, ": ", key, " must be a non-empty text"), fields);
    return std::nullopt;
  }
  return value;
}

std::string pageError(const std::string& text, const Json& fields) {
  Json message{{"type", "error"}, {"error", text}};
  for (const auto& [key, value] : fields.items()) message[key] = value;
  return base::dumpJson(message);
}

std::string agentGoneText(const AgentConnection& agent) { return str("agent ", agent.commonName(), " disconnected"); }

Json exitCodeOf(const Json& frame) {
  auto it = frame.find("exitCode");
  return it != frame.end() && it->is_number_integer() ? *it : Json(-1);
}

struct ViewerHub::Impl final : PageHub, std::enable_shared_from_this<ViewerHub::Impl> {
  struct Agent {
    std::shared_ptr<AgentConnection> conn;  // null once disconnected
    std::string key;  // the page's name for this session: one agent may connect twice (two roles)
    std::string hostname;
    std::string deviceId;
    std::string commonName, role, version, watchdogVersion, address;
    std::int64_t connectedAt = 0;  // Unix milliseconds, as the two below
    std::int64_t disconnectedAt = 0;
    std::int64_t lastHeartbeatAt = 0;
    std::deque<std::pair<std::int64_t, std::string>> history;  // (at, metrics as JSON text)
    std::size_t historyBytes = 0;                               // of the texts in history
  };

  explicit Impl(ViewerOptions opts)
      : options_(std::move(opts)), tokenDigest(sha256(options_.token)), devices(options_.dataDir) {
    removePartialUploads(options_.dataDir);
    auto screenPart = makePageScreens(*this);
    screens = screenPart.get();
    parts.push_back(std::move(screenPart));
    parts.push_back(makePageJobs(*this));
    parts.push_back(makePageTerminals(*this));
    parts.push_back(makePageBrowse(*this));
    auto transferPart = makePageTransfers(*this);
    transfers = transferPart.get();
    parts.push_back(std::move(transferPart));
    parts.push_back(makePageUpdates(*this));
  }

  // PageHub; with mu held.
  std::shared_ptr<AgentConnection> connectedAgent(const PageRequest& request, const char* what,
                                                  const Json& fields) override;
  std::string keyOf(const AgentConnection& agent) const override {
    const Agent* a = agentOf(agent);
    return a != nullptr ? a->key : "";
  }
  bool sendToAgent(const PageRequest& request, AgentConnection& agent, std::string frame, const char* what,
                   const Json& fields) override;
  void relay(ViewerPage& page, const AgentConnection& agent, std::string message) override;
  void pause(const std::shared_ptr<AgentConnection>& agent, const void* pauser) override;
  void resume(const void* pauser) override;
  std::string newId(const PageRequest& request, const char* what) override {
    auto id = randomHex(8);
    if (!id) {
      request.error(str(what, ": ", id.error().message()));
      return "";
    }
    return *id;
  }
  const std::string& gatewayUrl() const override { return url; }
  const ViewerOptions& options() const override { return options_; }
  void after(ViewerPage& page, std::chrono::milliseconds delay, std::function<void()> task) override {
    page.after(delay, guarded(page, std::move(task)));
  }
  std::function<void()> guarded(ViewerPage& page, std::function<void()> task) override {
    return [weak = weak_from_this(), page = &page, task = std::move(task)] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu);
      if (self->attached(*page)) task();
    };
  }

  // The members below are called with mu held.
  bool attached(const ViewerPage& page) const {
    return std::find(pages.begin(), pages.end(), &page) != pages.end();
  }
  const Agent* agentOf(const AgentConnection& conn) const {
    for (const Agent& a : agents) {
      if (a.conn.get() == &conn) return &a;
    }
    return nullptr;
  }
  Agent* agentOf(const AgentConnection& conn) {
    return const_cast<Agent*>(static_cast<const Impl*>(this)->agentOf(conn));
  }
  // Drops disconnected entries past their time or beyond their number, oldest first.
  void forgetOldAgents();
  std::string agentsMessage() const;
  void broadcastAgents() const;
  std::string historyMessage(const Agent& agent) const;
  void heartbeat(const AgentConnection& conn, const Json& metrics);

  const ViewerOptions options_;
  const std::string tokenDigest;
  DeviceRegistry devices;

  mutable std::mutex mu;
  std::string url;
  std::vector<Agent> agents;  // in order of authentication
  std::vector<ViewerPage*> pages;
  std::vector<std::unique_ptr<PagePart>> parts;
  PageScreens* screens = nullptr;      // one of parts
  PageTransfers* transfers = nullptr;  // one of parts
  // What each agent's reading is paused for (pages, downloads' streams); it reads again when nothing
  // is left.
  std::map<std::shared_ptr<AgentConnection>, std::set<const void*>> pausedFor;
  std::uint64_t lastAgentKey = 0;
};

std::shared_ptr<AgentConnection> ViewerHub::Impl::connectedAgent(const PageRequest& request, const char* what,
                                                                 const Json& fields) {
  const std::string key = request.text("agent");
  for (const Agent& a : agents) {
    if (a.key == key && a.conn) return a.conn;
  }
  request.error(str(what, ": no agent ", base::quote(key), " is connected"), fields);
  return nullptr;
}

bool ViewerHub::Impl::sendToAgent(const PageRequest& request, AgentConnection& agent, std::string frame,
                                  const char* what, const Json& fields) {
  using namespace std::chrono_literals;
  if (!agent.awaitOutgoingBelow(kAgentBacklog, 0ms)) {
    const bool over = agent.finished();
    request.error(str(what, ": agent ", agent.commonName(),
                      over ? " has disconnected" : " is not keeping up; message dropped"),
                  fields);
    return false;
  }
  if (!agent.send(std::move(frame))) {
    request.error(str(what, ": agent ", agent.commonName(), " has disconnected"), fields);
    return false;
  }
  return true;
}

void ViewerHub::Impl::relay(ViewerPage& page, const AgentConnection& agent, std::string message) {
  if (!page.sendData(std::move(message))) return;
  if (Agent* entry = agentOf(agent)) pause(entry->conn, &page);
}

void ViewerHub::Impl::pause(const std::shared_ptr<AgentConnection>& agent, const void* pauser) {
  // A gone agent reads nothing any more, and must not be held here.
  if (agentOf(*agent) == nullptr) return;
  auto& pausers = pausedFor[agent];
  if (pausers.insert(pauser).second && pausers.size() == 1) agent->pauseReading(true);
}

void ViewerHub::Impl::resume(const void* pauser) {
  for (auto it = pausedFor.begin(); it != pausedFor.end();) {
    it->second.erase(pauser);
    if (!it->second.empty()) {
      ++it;
      continue;
    }
    it->first->pauseReading(false);
    it = pausedFor.erase(it);
  }
}

void ViewerHub::Impl::forgetOldAgents() {
  const std::int64_t oldest = unixMillis() - options_.keepDisconnected.count();
  std::erase_if(agents, [&](const Agent& a) { return !a.conn && a.disconnectedAt < oldest; });
  auto gone = static_cast<std::size_t>(std::count_if(agents.begin(), agents.end(), [](const Agent& a) { return !a.conn; }));
  for (auto it = agents.begin(); gone > options_.maxDisconnected && it != agents.end();) {
    if (it->conn) {
      ++it;
      continue;
    }
    it = agents.erase(it);
    --gone;
  }
}

std::string ViewerHub::Impl::agentsMessage() const {
  Json list = Json::array();
  for (const Agent& a : agents) {
    list.push_back(Json{{"key", a.key},
                        {"hostname", a.hostname},
                        {"deviceId", a.deviceId},
                        {"commonName", a.commonName},
                        {"role", a.role},
                        {"version", a.version},
                        {"watchdogVersion", a.watchdogVersion},
                        {"address", a.address},
                        {"connected", a.conn != nullptr},
                        {"connectedAt", a.connectedAt},
                        {"disconnectedAt", a.disconnectedAt},
                        {"lastHeartbeatAt", a.lastHeartbeatAt}});
  }
  return base::dumpJson(Json{{"type", "agents"}, {"agents", std::move(list)}});
}

void ViewerHub::Impl::broadcastAgents() const {
  const std::string message = agentsMessage();
  for (ViewerPage* page : pages) page->send(message);
}

// Written by hand around the stored texts, which are JSON already.
std::string ViewerHub::Impl::historyMessage(const Agent& agent) const {
  std::string message = R"({"type":"metrics_history","agent":)" + base::dumpJson(Json(agent.key)) + R"(,"samples":[)";
  bool first = true;
  for (const auto& [at, metrics] : agent.history) {
    if (!first) message += ',';
    first = false;
    message += str(R"({"at":)", at, R"(,"metrics":)", metrics, "}");
  }
  message += "]}";
  return message;
}

void ViewerHub::Impl::heartbeat(const AgentConnection& conn, const Json& metrics) {
  Agent* entry = agentOf(conn);
  if (entry == nullptr) return;
  const std::int64_t at = unixMillis();
  entry->lastHeartbeatAt = at;
  const std::string hostname = jsonText(metrics, "hostname");
  if (!hostname.empty() && hostname != entry->hostname) {
    entry->hostname = hostname;
    broadcastAgents();
  }
  std::string text = base::dumpJson(metrics);
  const std::string message =
      str(R"({"type":"metrics","agent":)", base::dumpJson(Json(entry->key)), R"(,"at":)", at, R"(,"metrics":)", text, "}");
  if (options_.metricsHistory > 0 && text.size() <= kHistoryBytes) {
    while (!entry->history.empty() && (entry->history.size() >= options_.metricsHistory ||
                                       entry->historyBytes + text.size() > kHistoryBytes)) {
      entry->historyBytes -= entry->history.front().second.size();
      entry->history.pop_front();
    }
    entry->historyBytes += text.size();
    entry->history.emplace_back(at, std::move(text));
  }
  for (ViewerPage* page : pages) page->send(message);
}

ViewerHub::ViewerHub(ViewerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

ViewerHub::~ViewerHub() = default;

const ViewerOptions& ViewerHub::options() const { return impl_->options_; }

bool ViewerHub::tokenMatches(std::string_view offered) const {
  // Digests of equal length, so neither the time nor an early length check tells how much matched.
  if (impl_->options_.token.empty()) return false;
  const std::string digest = sha256(offered);
  return digest.size() == impl_->tokenDigest.size() && !digest.empty() &&
         CRYPTO_memcmp(digest.data(), impl_->tokenDigest.data(), digest.size()) == 0;
}

bool ViewerHub::attach(ViewerPage& page) {
  std::lock_guard lock(impl_->mu);
  if (impl_->attached(page)) return true;
  if (impl_->pages.size() >= impl_->options_.maxPages) return false;
  impl_->pages.push_back(&page);
  impl_->forgetOldAgents();
  page.send(impl_->agentsMessage());
  for (const Impl::Agent& a : impl_->agents) {
    if (a.conn) page.send(impl_->historyMessage(a));
  }
  return true;
}

void ViewerHub::handle(ViewerPage& page, std::string_view text) {
  auto message = base::parseJsonObject(text);
  std::lock_guard lock(impl_->mu);
  if (!impl_->attached(page)) return;
  if (!message) {
    page.send(pageError("read message: " + message.error().message()));
    return;
  }
  const std::string type = jsonText(*message, "type");
  const PageRequest request{page, *message, jsonText(*message, "req")};
  for (const auto& part : impl_->parts) {
    if (part->handle(request, type)) return;
  }
  request.error(str("unknown message type ", base::quote(type)));
}

void ViewerHub::handleBinary(ViewerPage& page, std::string_view message) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->attached(page)) return;
  for (const auto& part : impl_->parts) {
    if (part->handleBinary(page, message)) return;
  }
  page.send(pageError("binary message: nothing of this page takes file bytes"));
}

void ViewerHub::pageDrained(ViewerPage& page) {
  std::lock_guard lock(impl_->mu);
  impl_->resume(&page);
}

void ViewerHub::detach(ViewerPage& page) {
  std::lock_guard lock(impl_->mu);
  std::erase(impl_->pages, &page);
  for (const auto& part : impl_->parts) part->pageGone(page);
  impl_->resume(&page);
}

std::size_t ViewerHub::pageCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pages.size();
}

std::size_t ViewerHub::sessionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->screens->sessionCount();
}

DownloadClaim ViewerHub::claimDownload(std::string_view ticket, std::shared_ptr<DownloadStream> stream,
                                       const std::string& peer) {
  std::lock_guard lock(impl_->mu);
  return impl_->transfers->claim(ticket, std::move(stream), peer);
}

void ViewerHub::downloadWritten(const DownloadStream& stream, std::uint64_t total, bool drained) {
  std::lock_guard lock(impl_->mu);
  impl_->transfers->written(stream, total, drained);
}

void ViewerHub::downloadEnded(const DownloadStream& stream, const std::string& error) {
  std::lock_guard lock(impl_->mu);
  impl_->transfers->ended(stream, error);
}

void ViewerHub::setGatewayUrl(std::string url) {
  std::lock_guard lock(impl_->mu);
  impl_->url = std::move(url);
}

void ViewerHub::agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) {
  std::string certPem;
  if (auto response = base::parseJsonObject(agent->authResponse())) certPem = jsonText(*response, "cert");
  // Read before taking the lock: it reads a file.
  auto device = impl_->devices.lookup(certPem);
  std::lock_guard lock(impl_->mu);
  Impl::Agent entry;
  entry.conn = agent;
  entry.key = str("a", ++impl_->lastAgentKey);
  entry.hostname = agent->commonName();
  entry.commonName = agent->commonName();
  entry.role = agent->role();
  entry.version = agent->version();
  entry.watchdogVersion = agent->watchdogVersion();
  entry.address = agent->address();
  entry.connectedAt = unixMillis();
  if (device) {
    entry.deviceId = device->deviceId;
    if (!device->hostname.empty()) entry.hostname = device->hostname;
  }
  impl_->agents.push_back(std::move(entry));
  impl_->forgetOldAgents();
  impl_->broadcastAgents();
}

bool ViewerHub::takeFrame(const AgentConnection& agent, const std::string& frame) {
  std::optional<Json> parsed;
  auto parse = [&](std::size_t limit) {
    if (!parsed && frame.size() <= limit) {
      if (auto json = base::parseJsonObject(frame)) parsed = std::move(*json);
    }
    return parsed.has_value();
  };
  std::string type;
  if (auto peeked = peekText(frame, "type")) {
    type = *peeked;
  } else if (parse(kParseLimit)) {
    type = jsonText(*parsed, "type");
  }
  if (type == "heartbeat") {
    if (!parse(kHeartbeatLimit)) return false;
    auto metrics = parsed->find("metrics");
    if (metrics == parsed->end() || !metrics->is_object()) return false;
    std::lock_guard lock(impl_->mu);
    impl_->heartbeat(agent, *metrics);
    return false;
  }
  const char* key = idKeyOf(type);
  if (*key == '\0') return false;
  std::string id;
  if (auto peeked = peekText(frame, key)) {
    id = *peeked;
  } else if (parse(kParseLimit)) {
    id = jsonText(*parsed, key);
  }
  if (id.empty()) return false;
  std::lock_guard lock(impl_->mu);
  for (const auto& part : impl_->parts) {
    if (!part->owns(agent, type, id)) continue;
    part->takeFrame(agent, type, id, frame);
    return true;
  }
  return false;
}

void ViewerHub::agentDisconnected(const AgentConnection& agent) {
  std::lock_guard lock(impl_->mu);
  for (const auto& part : impl_->parts) part->agentGone(agent);
  Impl::Agent* entry = impl_->agentOf(agent);
  if (entry == nullptr) return;
  impl_->pausedFor.erase(entry->conn);
  entry->conn.reset();
  entry->disconnectedAt = unixMillis();
  entry->history.clear();
  entry->historyBytes = 0;
  impl_->forgetOldAgents();
  impl_->broadcastAgents();
}

}  // namespace kelto::devgw
