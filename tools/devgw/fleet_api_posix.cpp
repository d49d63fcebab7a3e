#include "devgw/fleet_api.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "devgw/device_registry.h"
#include "devgw/fleet_ops.h"
#include "devgw/openssl_util.h"

namespace kelto::devgw {

namespace {

using base::Error;
using base::fail;
using base::Json;
using base::str;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxLine = 32 * 1024 * 1024;
// A client that stops reading is dropped rather than held in memory without end.
constexpr std::size_t kMaxOutbox = 256 * 1024 * 1024;
// Answered requests remembered, so that a second answer from an agent is reported as such.
constexpr std::size_t kFinishedKept = 200000;
constexpr std::int64_t kMaxTimeoutMs = 600000;
constexpr std::size_t kMaxIdLength = 128;
constexpr std::size_t kMaxClients = 16;
constexpr int kTickMs = 200;  // how often deadlines are looked at

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool validId(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::string textOf(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct FleetApi::Impl {
  struct Request {
    int client = 0;
    std::string id;  // the client's
    std::string agent;
    std::string op;
    std::shared_ptr<AgentConnection> conn;
    std::unique_ptr<FleetOp> work;
    Clock::time_point started;
    Clock::time_point deadline;
    std::chrono::milliseconds timeout{0};
  };
  struct Finished {
    int client = 0;
    std::string id;
    FleetOutcome outcome = FleetOutcome::Ok;
    int trailing = 0;
  };
  struct Agent {
    std::shared_ptr<AgentConnection> conn;
    std::int64_t at = 0;
  };
  struct Pending {
    std::shared_ptr<AgentConnection> conn;
    std::int64_t at = 0;
  };
  struct Client {
    base::UniqueFd fd;
    std::string in;
    std::string sending;
  };

  explicit Impl(FleetApiOptions opts) : options(std::move(opts)), devices(options.dataDir) {
    instance = randomHex(4).value_or("0");
  }

  // Agents may authenticate before start(); they are named once the thread runs.
  void wake() const {
    if (!wakeFd) return;
    std::uint64_t one = 1;
    (void)!::write(wakeFd.get(), &one, sizeof one);
  }

  // All under mu.
  void queueLocked(int client, const Json& event);
  void broadcastLocked(const Json& event);
  void answerLocked(int client, const std::string& id, const std::string& agent, const std::string& op,
                    Clock::time_point started, const FleetResult& result);
  void finishLocked(std::map<std::string, Request>::iterator it, FleetResult result);
  void sendLocked(std::map<std::string, Request>::iterator it, const std::vector<std::string>& frames);
  void lateLocked(const std::string& frameId, const std::string& type, const AgentConnection& agent);

  // The API's thread.
  void serve();
  void acceptClient();
  bool readClient(int no, Client& client);
  void handleLine(int client, std::string_view line);
  void admitPending();
  void expire();
  bool flushClient(int no, Client& client);
  void dropClient(int no, const std::string& why);

  FleetApiOptions options;
  std::string instance;  // in every frame id, so that a frame meant for an earlier gateway is told apart
  DeviceRegistry devices;

  std::mutex mu;  // guards everything below; frames to agents are only queued under it, never written
  std::map<std::string, Agent> agents;                      // by device id
  std::map<const AgentConnection*, std::string> agentKeys;  // the reverse, for every admitted session
  std::vector<Pending> pending;                             // authenticated, not yet named
  std::map<std::string, Request> active;                    // by frame id
  std::map<std::string, Finished> finished;
  std::deque<std::string> finishedOrder;
  std::map<int, std::string> outboxes;  // per client, what waits to be written
  std::vector<int> overflowed;
  bool stopping = false;

  base::UniqueFd listenFd;
  base::UniqueFd wakeFd;
  std::map<int, Client> clients;  // the API's thread only
  int lastClient = 0;
  std::thread thread;
};

void FleetApi::Impl::queueLocked(int client, const Json& event) {
  auto it = outboxes.find(client);
  if (it == outboxes.end()) return;
  it->second += base::dumpJson(event);
  it->second += '\n';
  if (it->second.size() > kMaxOutbox) overflowed.push_back(client);
}

void FleetApi::Impl::broadcastLocked(const Json& event) {
  const std::string line = base::dumpJson(event) + "\n";
  for (auto& [no, box] : outboxes) {
    box += line;
    if (box.size() > kMaxOutbox) overflowed.push_back(no);
  }
}

void FleetApi::Impl::answerLocked(int client, const std::string& id, const std::string& agent, const std::string& op,
                                  Clock::time_point started, const FleetResult& result) {
  Json answer{{"event", "answer"}, {"id", id}, {"agent", agent}, {"op", op}, {"outcome", outcomeName(result.outcome)},
              {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()}};
  if (!result.error.empty()) answer["error"] = result.error;
  for (auto& [key, value] : result.fields.items()) answer[key] = value;
  queueLocked(client, answer);
}

void FleetApi::Impl::finishLocked(std::map<std::string, Request>::iterator it, FleetResult result) {
  Request& r = it->second;
  answerLocked(r.client, r.id, r.agent, r.op, r.started, result);
  finished[it->first] = Finished{r.client, r.id, result.outcome, result.trailing};
  finishedOrder.push_back(it->first);
  while (finishedOrder.size() > kFinishedKept) {
    finished.erase(finishedOrder.front());
    finishedOrder.pop_front();
  }
  active.erase(it);
}

// A frame that cannot be queued means the session is over; its disconnect answers the request then.
void FleetApi::Impl::sendLocked(std::map<std::string, Request>::iterator it, const std::vector<std::string>& frames) {
  for (const std::string& frame : frames) {
    if (!it->second.conn->send(frame)) return;
  }
}

void FleetApi::Impl::lateLocked(const std::string& frameId, const std::string& type, const AgentConnection& agent) {
  auto it = finished.find(frameId);
  if (it == finished.end()) {
    base::log::print(str("devgw: fleet: agent ", agent.commonName(), " sent ", type, " for ", base::quote(frameId),
                         ", a request this gateway does not know"));
    broadcastLocked(Json{{"event", "stray"}, {"frameId", frameId}, {"type", type}});
    return;
  }
  Finished& f = it->second;
  const bool final = isFinalFrameType(type);
  if (final && f.trailing > 0) {
    --f.trailing;
    return;
  }
  if (final) {
    base::log::print(str("devgw: fleet: agent ", agent.commonName(), " sent ", type, " for request ",
                         base::quote(f.id), " after its answer (", outcomeName(f.outcome), ")"));
  }
  queueLocked(f.client, Json{{"event", "late"}, {"id", f.id}, {"type", type}, {"answered", outcomeName(f.outcome)}});
}

void FleetApi::Impl::serve() {
  for (;;) {
    std::vector<pollfd> fds{{wakeFd.get(), POLLIN, 0}, {listenFd.get(), POLLIN, 0}};
    std::vector<int> order;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      for (auto& [no, client] : clients) {
        auto box = outboxes.find(no);
        const bool writing = !client.sending.empty() || (box != outboxes.end() && !box->second.empty());
        fds.push_back({client.fd.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
        order.push_back(no);
      }
    }
    if (::poll(fds.data(), fds.size(), kTickMs) < 0 && errno != EINTR) {
      base::log::print("devgw: fleet: poll: " + base::errnoText(errno));
      return;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd.get(), &count, sizeof count);
    }
    admitPending();
    if (fds[1].revents != 0) acceptClient();
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto it = clients.find(order[i]);
      if (it == clients.end() || fds[i + 2].revents == 0) continue;
      if (!readClient(it->first, it->second)) continue;
    }
    expire();
    std::vector<int> full;
    {
      std::lock_guard lock(mu);
      full.swap(overflowed);
    }
    for (int no : full) dropClient(no, str("it read none of the last ", kMaxOutbox, " bytes of answers"));
    for (auto it = clients.begin(); it != clients.end();) {
      auto next = std::next(it);
      flushClient(it->first, it->second);
      it = next;
    }
  }
}

void FleetApi::Impl::acceptClient() {
  base::UniqueFd fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      base::log::print("devgw: fleet: accept: " + base::errnoText(errno));
    }
    return;
  }
  if (clients.size() >= kMaxClients) {
    const std::string refusal = base::dumpJson(Json{{"event", "error"}, {"error", str("too many clients (", kMaxClients, ")")}}) + "\n";
    (void)!::send(fd.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL);
    base::log::print(str("devgw: fleet: refused a client: ", kMaxClients, " are connected"));
    return;
  }
  const int no = ++lastClient;
  clients[no].fd = std::move(fd);
  std::lock_guard lock(mu);
  outboxes[no];
  queueLocked(no, Json{{"event", "hello"}, {"agents", agents.size()}});
  for (const auto& [key, agent] : agents) {
    queueLocked(no, Json{{"event", "up"}, {"agent", key}, {"at", agent.at}, {"name", agent.conn->commonName()}});
  }
  base::log::print(str("devgw: fleet: client ", no, " connected (", agents.size(), " agents up)"));
}

bool FleetApi::Impl::readClient(int no, Client& client) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) {
      dropClient(no, "it closed the connection");
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      dropClient(no, "read: " + base::errnoText(errno));
      return false;
    }
    client.in.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = client.in.find('\n'); nl != std::string::npos; nl = client.in.find('\n', start)) {
      handleLine(no, std::string_view(client.in).substr(start, nl - start));
      start = nl + 1;
    }
    client.in.erase(0, start);
    if (client.in.size() > kMaxLine) {
      dropClient(no, str("a line longer than ", kMaxLine, " bytes"));
      return false;
    }
  }
  return true;
}

void FleetApi::Impl::handleLine(int client, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return;
  auto request = base::parseJsonObject(line);
  std::string id, agent, op;
  std::int64_t timeoutMs = options.defaultTimeout.count();
  std::optional<Error> bad;
  if (request) {
    base::JsonBinder binder(*request);
    binder.text("id", id).text("agent", agent).text("op", op).integer("timeoutMs", timeoutMs);
    if (!binder.ok()) bad = *binder.error();
  }
  if (!request || !validId(id)) {
    std::lock_guard lock(mu);
    queueLocked(client, Json{{"event", "error"},
                             {"error", request ? str("request without a valid id (1 to ", kMaxIdLength,
                                                     " letters, digits or . _ : -): ", base::quote(id))
                                               : "request: " + request.error().message()}});
    return;
  }
  const auto now = Clock::now();
  auto refuse = [&](FleetOutcome outcome, const std::string& why) {
    std::lock_guard lock(mu);
    answerLocked(client, id, agent, op, now, FleetResult{outcome, why, Json::object(), 0});
  };
  if (bad) return refuse(FleetOutcome::Refused, bad->message());
  if (timeoutMs < 1 || timeoutMs > kMaxTimeoutMs) {
    return refuse(FleetOutcome::Refused, str("timeoutMs must be from 1 to ", kMaxTimeoutMs));
  }
  const std::string frameId = str("fleet-", instance, "-", client, "-", id);
  auto work = makeFleetOp(*request, frameId);
  if (!work) return refuse(FleetOutcome::Refused, work.error().message());

  std::lock_guard lock(mu);
  if (active.contains(frameId) || finished.contains(frameId)) {
    answerLocked(client, id, agent, op, now,
                 FleetResult{FleetOutcome::Refused, "request id " + base::quote(id) + " was used already", {}, 0});
    return;
  }
  auto found = agents.find(agent);
  if (found == agents.end()) {
    answerLocked(client, id, agent, op, now,
                 FleetResult{FleetOutcome::Unreachable, "agent " + base::quote(agent) + " is not connected", {}, 0});
    return;
  }
  const std::chrono::milliseconds timeout(timeoutMs);
  auto it = active.emplace(frameId, Request{client, id, agent, op, found->second.conn, std::move(*work), now,
                                            now + timeout, timeout})
                .first;
  sendLocked(it, it->second.work->start());
}

// Named here rather than on the io thread: naming reads the device registry's file.
void FleetApi::Impl::admitPending() {
  std::vector<Pending> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(pending);
  }
  if (batch.empty()) return;
  std::vector<std::string> keys;
  for (const Pending& p : batch) {
    std::string certPem;
    if (auto response = base::parseJsonObject(p.conn->authResponse())) certPem = textOf(*response, "cert");
    auto device = devices.lookup(certPem);
    keys.push_back(device && !device->deviceId.empty() ? device->deviceId : certFingerprint(certPem));
  }
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Pending& p = batch[i];
    // Its disconnect has run already, or runs after this and finds it.
    if (p.conn->finished()) continue;
    agentKeys[p.conn.get()] = keys[i];
    agents[keys[i]] = Agent{p.conn, p.at};
    broadcastLocked(Json{{"event", "up"}, {"agent", keys[i]}, {"at", p.at}, {"name", p.conn->commonName()}});
  }
}

void FleetApi::Impl::expire() {
  const auto now = Clock::now();
  std::lock_guard lock(mu);
  for (auto it = active.begin(); it != active.end();) {
    auto next = std::next(it);
    if (it->second.deadline <= now) {
      Request& r = it->second;
      base::log::print(str("devgw: fleet: request ", base::quote(r.id), " (", r.op, ") to agent ", r.agent,
                           ": no answer within ", base::durationText(r.timeout)));
      sendLocked(it, r.work->abandon());
      finishLocked(it, FleetResult{FleetOutcome::Timeout, "no answer within " + base::durationText(r.timeout), {}, 0});
    }
    it = next;
  }
}

bool FleetApi::Impl::flushClient(int no, Client& client) {
  {
    std::lock_guard lock(mu);
    auto box = outboxes.find(no);
    if (box != outboxes.end() && !box->second.empty()) {
      if (client.sending.empty()) {
        client.sending.swap(box->second);
      } else {
        client.sending += box->second;
        box->second.clear();
      }
    }
  }
  std::size_t done = 0;
  while (done < client.sending.size()) {
    ssize_t n = ::send(client.fd.get(), client.sending.data() + done, client.sending.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      dropClient(no, "write: " + base::errnoText(errno));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  client.sending.erase(0, done);
  return true;
}

void FleetApi::Impl::dropClient(int no, const std::string& why) {
  if (clients.erase(no) == 0) return;
  {
    std::lock_guard lock(mu);
    outboxes.erase(no);
  }
  // Its requests run to their end; their answers have nowhere to go.
  base::log::print(str("devgw: fleet: client ", no, " gone: ", why));
}

FleetApi::FleetApi(FleetApiOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FleetApi::~FleetApi() { stop(); }

base::Result<void> FleetApi::start() {
  Impl& api = *impl_;
  const std::string& path = api.options.socketPath;
  const std::string what = "fleet socket " + path;
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return fail(str(what, ": the path must have 1 to ", sizeof address.sun_path - 1, " bytes"));
  }
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());

  // A gateway killed without its stop leaves its socket file behind; a live one answers on it.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(what + ": the file exists and is no socket");
    base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return fail(what + ": another program serves it");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(base::pathError("remove stale", path, errno));
  }

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(what + ": socket: " + base::errnoText(errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(base::pathError("bind", path, errno));
  }
  // Nobody can connect before listen(), so the mode is in place before the first client.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0) {
    Error err = base::pathError("listen on", path, errno);
    ::unlink(path.c_str());
    return fail(err);
  }
  base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) {
    ::unlink(path.c_str());
    return fail(what + ": eventfd: " + base::errnoText(errno));
  }
  api.listenFd = std::move(fd);
  api.wakeFd = std::move(wake);
  base::log::print("devgw: fleet API on " + path);
  api.thread = std::thread([&api] { api.serve(); });
  return {};
}

void FleetApi::stop() {
  Impl& api = *impl_;
  if (!api.thread.joinable()) return;
  {
    std::lock_guard lock(api.mu);
    api.stopping = true;
  }
  api.wake();
  api.thread.join();
  api.clients.clear();
  api.listenFd.reset();
  ::unlink(api.options.socketPath.c_str());
}

void FleetApi::agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->pending.push_back(Impl::Pending{agent, unixMillis()});
  }
  impl_->wake();
}

bool FleetApi::takeFrame(const AgentConnection& agent, const std::string& frame) {
  // Most frames are heartbeats: only one that names a fleet id is parsed.
  if (frame.find("\"fleet-") == std::string::npos) return false;
  auto json = base::parseJsonObject(frame);
  if (!json) return false;
  const std::string type = textOf(*json, "type");
  const char* key = requestIdKey(type);
  if (*key == '\0') return false;
  const std::string frameId = textOf(*json, key);
  if (frameId.rfind("fleet-", 0) != 0) return false;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->active.find(frameId);
    if (it == impl_->active.end() || it->second.conn.get() != &agent) {
      impl_->lateLocked(frameId, type, agent);
    } else {
      FleetStep step = it->second.work->onFrame(*json);
      impl_->sendLocked(it, step.frames);
      if (step.done) impl_->finishLocked(it, std::move(*step.done));
    }
  }
  impl_->wake();
  return true;
}

void FleetApi::agentDisconnected(const AgentConnection& agent) {
  {
    std::lock_guard lock(impl_->mu);
    std::erase_if(impl_->pending, [&](const Impl::Pending& p) { return p.conn.get() == &agent; });
    if (auto key = impl_->agentKeys.find(&agent); key != impl_->agentKeys.end()) {
      auto entry = impl_->agents.find(key->second);
      // A newer session of the same device stays.
      if (entry != impl_->agents.end() && entry->second.conn.get() == &agent) {
        impl_->agents.erase(entry);
        impl_->broadcastLocked(Json{{"event", "down"}, {"agent", key->second}, {"at", unixMillis()}});
      }
      impl_->agentKeys.erase(key);
    }
    for (auto it = impl_->active.begin(); it != impl_->active.end();) {
      auto next = std::next(it);
      if (it->second.conn.get() == &agent) {
        impl_->finishLocked(it, FleetResult{FleetOutcome::Disconnected,
                                            str("agent ", it->second.agent, " disconnected"), {}, 0});
      }
      it = next;
    }
  }
  impl_->wake();
}

}  // namespace kelto::devgw
