// The web console's page API, driven as a page drives it: a WebSocket client over TLS to the real
// gateway, with the project's own agent session (real jobs, terminals and files) on the far side.
#include <utility>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/temp_dir.h"
#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "devgw/gateway.h"
#include "devgw/viewer_hub.h"
#include "enroll/enroll.h"
#include "services.h"
#include "transport/session.h"

namespace kelto::devgw {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using base::Json;
using namespace std::chrono_literals;

constexpr const char* kToken = "console-token-0123456789";

using testing::TempDir;

// Bytes that differ at every offset a mix-up could hide in.
std::string pattern(std::size_t size, unsigned salt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u + salt) >> 13);
  return bytes;
}

std::string fileBytes(const std::string& path) {
  auto bytes = base::readFile(path);
  return bytes ? *bytes : "<" + bytes.error().message() + ">";
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// A console page: the token first, then text messages as JSON and binary ones as the bytes of uploads.
// Its reading can be held, as a page that stops reading.
class Page {
 public:
  Page(std::uint16_t port, const std::string& caPem) : tls_(net::ssl::context::tls_client), ws_(io_, tls_) {
    tls_.add_certificate_authority(net::buffer(caPem));
    tls_.set_verify_mode(net::ssl::verify_peer);
    beast::get_lowest_layer(ws_).connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port));
    ws_.next_layer().handshake(net::ssl::stream_base::client);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/viewer/ws");
    ws_.auto_fragment(false);
    send(base::dumpJson(Json{{"type", "hello"}, {"token", kToken}}));
    read();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Page() {
    net::post(io_, [this] {
      beast::get_lowest_layer(ws_).close();
      work_.reset();
    });
    thread_.join();
  }

  void send(std::string text) { write(std::move(text), false); }
  void sendBinary(std::uint32_t transfer, std::string_view bytes) {
    const char head[4] = {char(transfer >> 24), char(transfer >> 16), char(transfer >> 8), char(transfer)};
    write(std::string(head, 4) + std::string(bytes), true);
  }
  // The next message of that type (others before it are passed over), or nothing at the timeout.
  std::optional<Json> next(const std::string& type, std::chrono::milliseconds timeout = 30s) {
    return nextOf({type}, timeout);
  }
  std::optional<Json> nextOf(const std::vector<std::string>& types, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    changed_.wait_for(lock, timeout, [&] {
      while (!messages_.empty()) {
        Json m = std::move(messages_.front());
        messages_.pop_front();
        if (std::find(types.begin(), types.end(), m.value("type", "")) != types.end()) {
          found = std::move(m);
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  // The answer to the message sent with req, of either type.
  Json answer(const std::string& type, const std::string& req) {
    auto m = next(type);
    EXPECT_TRUE(m) << "no " << type << " for " << req;
    if (!m) return Json::object();
    EXPECT_EQ(m->value("req", ""), req) << m->dump();
    return *m;
  }
  std::string error(const std::string& message) {
    send(message);
    auto e = next("error");
    return e ? e->value("error", "") : "<no error>";
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Held: no read is started, so the gateway's writes back up.
  void hold(bool held) {
    net::post(io_, [this, held] {
      held_ = held;
      if (!held_ && !reading_) read();
    });
  }

 private:
  void write(std::string message, bool binary) {
    net::post(io_, [this, m = std::move(message), binary]() mutable {
      outgoing_.emplace_back(std::move(m), binary);
      if (outgoing_.size() == 1) writeNext();
    });
  }
  void writeNext() {
    ws_.binary(outgoing_.front().second);
    ws_.async_write(net::buffer(outgoing_.front().first), [this](beast::error_code ec, std::size_t) {
      outgoing_.pop_front();
      if (!ec && !outgoing_.empty()) writeNext();
    });
  }
  void read() {
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      std::lock_guard lock(mu_);
      if (ec) {
        closed_ = true;
        changed_.notify_all();
        return;
      }
      const std::string data = beast::buffers_to_string(buffer_.data());
      buffer_.clear();
      messages_.push_back(ws_.got_binary() ? Json{{"type", "binary"}, {"size", data.size()}}
                                           : Json::parse(data, nullptr, false));
      changed_.notify_all();
      if (!held_) read();
    });
  }

  net::io_context io_;
  // A held page has nothing under way, and its thread must still be there to read on.
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  net::ssl::context tls_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> outgoing_;  // io thread only, as the two below
  bool held_ = false;
  bool reading_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Json> messages_;
  bool closed_ = false;
  std::thread thread_;
};

// The project's agent session with its host services, on a thread of its own until stopped.
class AgentRun {
 public:
  explicit AgentRun(transport::Config cfg) {
    thread_ = std::jthread([ctx = ctx_, cfg = std::move(cfg)]() mutable { transport::run(ctx, std::move(cfg)); });
  }
  ~AgentRun() { ctx_->cancel(); }

 private:
  base::ContextPtr ctx_ = base::Context::background()->withTimeout(std::chrono::seconds(120));
  std::jthread thread_;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET url; the status and the body.
std::pair<long, std::string> httpGet(const std::string& caPem, const std::string& url) {
  std::string body;
  long status = 0;
  CURL* curl = curl_easy_init();
  curl_blob ca{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {status, body};
}

// A browser's fetch of a download's address, on a thread of its own: the status, the headers and the
// body as they come, and how the response ended. Its reading can be held, as a browser whose disk or
// network is slow, and it can walk away mid-body.
class Fetch {
 public:
  Fetch(const std::string& caPem, const std::string& url) : caPem_(caPem), url_(url) {
    thread_ = std::thread([this] { run(); });
  }
  ~Fetch() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
      changed_.notify_all();
    }
    thread_.join();
  }
  void hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    changed_.notify_all();
  }
  // The next body bytes received make the client close the connection.
  void walkAway() {
    std::lock_guard lock(mu_);
    walkAway_ = true;
    held_ = false;
    changed_.notify_all();
  }
  bool awaitBytes(std::size_t at_least, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return body_.size() >= at_least || done_; }) && body_.size() >= at_least;
  }
  // How the transfer ended (CURLE_OK: the response came whole), or nothing at the timeout.
  std::optional<CURLcode> result(std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
    return code_;
  }
  long status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::string headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* f = static_cast<Fetch*>(self);
    std::unique_lock lock(f->mu_);
    // Held: no more is read from the socket until released (or the test ends).
    f->changed_.wait_for(lock, 60s, [f] { return !f->held_; });
    if (f->walkAway_) return 0;
    f->body_.append(data, size * n);
    f->changed_.notify_all();
    return size * n;
  }
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* f = static_cast<Fetch*>(self);
    std::lock_guard lock(f->mu_);
    f->headers_.append(data, size * n);
    return size * n;
  }
  void run() {
    CURL* curl = curl_easy_init();
    curl_blob ca{const_cast<char*>(caPem_.data()), caPem_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    // Small socket buffers, so that a held client holds the gateway back soon.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 16384L);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    std::lock_guard lock(mu_);
    code_ = code;
    status_ = status;
    done_ = true;
    changed_.notify_all();
  }

  const std::string caPem_;
  const std::string url_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool walkAway_ = false;
  bool done_ = false;
  CURLcode code_ = CURLE_OK;
  long status_ = 0;
  std::string body_;
  std::string headers_;
  std::thread thread_;
};

// A gateway with the hub (small per-page limits, so that they are quick to reach) and an agent with
// the host's jobs, terminals and files, heartbeats every 20 ms and recorded update messages.
class ConsoleApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ViewerOptions viewer{kToken, tmp_.path(), tmp_.path("gateway")};
    viewer.maxJobsPerPage = 2;
    viewer.maxTerminalsPerPage = 2;
    viewer.maxTransfersPerPage = 2;
    viewer.terminalStopWait = 200ms;
    viewer.downloadTicketLifetime = 3s;
    viewer.downloadAgentSilence = 3s;
    hub_ = std::make_shared<ViewerHub>(viewer);
    GatewayOptions options{tmp_.path("gateway"), "127.0.0.1", 0};
    options.viewer = hub_;
    gateway_ = std::make_unique<Gateway>(options);
    ASSERT_TRUE(gateway_->start());
  }
  void TearDown() override {
    run_.reset();
    if (gateway_) gateway_->stop();
  }
  void startAgent() {
    auto made = enroll::generateKeyAndCSR("build-host-7");
    auto csr = CertAuthority::parseCsr(made->csrPEM);
    auto cert = gateway_->ca().issueClientCert(*csr);
    ASSERT_TRUE(cert);
    transport::Config cfg;
    cfg.url = gateway_->connectUrl();
    cfg.clientCertPEM = *cert;
    cfg.clientKeyPEM = made->keyPEM;
    cfg.gatewayCAPEM = gateway_->caPem();
    cfg.role = "candidate";
    cfg.version = "1.3.0";
    cfg.watchdogVersion = "0.9.1";
    agent::addHostServices(cfg);
    cfg.heartbeatInterval = 20ms;
    cfg.collect = [n = std::make_shared<std::atomic<int>>(0)]() -> base::Result<inventory::Metrics> {
      inventory::Metrics m;
      m.hostname = "build-host-7";
      m.cpuPercent = ++*n;
      return m;
    };
    cfg.onUpdate = [this](const std::string& v, const std::string& url, const std::string& sha, const std::string& sig) {
      record("update " + v + " " + url + " " + sha + " " + sig);
    };
    cfg.onWatchdogUpdate = [this](const std::string& v, const std::string& url, const std::string& sha,
                                  const std::string& sig) { record("watchdog-update " + v + " " + url + " " + sha + " " + sig); };
    cfg.onCommit = [this] { record("commit"); };
    cfg.onWatchdogCommit = [this] { record("watchdog-commit"); };
    run_ = std::make_unique<AgentRun>(cfg);
    agent_ = gateway_->awaitAgent(30s);
    ASSERT_TRUE(agent_);
  }
  std::unique_ptr<Page> openPage() {
    auto page = std::make_unique<Page>(gateway_->port(), gateway_->caPem());
    EXPECT_TRUE(page->next("agents"));
    return page;
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    called_.notify_all();
  }
  std::string nextCall(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    if (!called_.wait_for(lock, timeout, [this] { return !calls_.empty(); })) return "<none>";
    std::string call = calls_.front();
    calls_.pop_front();
    return call;
  }
  // Starts a download or an upload and returns its transfer number.
  std::uint32_t startTransfer(Page& page, const std::string& message) {
    page.send(message);
    auto started = page.next("transfer_started");
    EXPECT_TRUE(started) << message;
    if (started && (*started)["direction"] == "download") lastUrl_ = gateway_->url() + (*started)["url"].get<std::string>();
    return started ? (*started)["transfer"].get<std::uint32_t>() : 0;
  }
  // Starts a download and the browser's fetch of its address.
  std::pair<std::uint32_t, std::unique_ptr<Fetch>> startDownload(Page& page, const std::string& path, bool held = false) {
    const auto t = startTransfer(page, download(path));
    auto fetch = std::make_unique<Fetch>(gateway_->caPem(), lastUrl_);
    if (held) fetch->hold(true);
    return {t, std::move(fetch)};
  }
  std::string download(const std::string& path) {
    return R"({"type":"download","agent":"a1","path":")" + path + R"("})";
  }

  TempDir tmp_;
  std::shared_ptr<ViewerHub> hub_;
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<AgentRun> run_;
  std::shared_ptr<AgentConnection> agent_;
  std::mutex mu_;
  std::condition_variable called_;
  std::deque<std::string> calls_;
  std::string lastUrl_;  // of the last download started
};

TEST_F(ConsoleApiTest, ListsAgentsWithTheirMetricsAndKeepsThemAWhileAfterTheyLeave) {
  startAgent();
  auto page = openPage();
  auto metrics = page->next("metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ((*metrics)["agent"], "a1");
  EXPECT_GT((*metrics)["at"].get<std::int64_t>(), 0);
  EXPECT_EQ((*metrics)["metrics"]["hostname"], "build-host-7");
  // Heartbeats stay with the gateway as before.
  EXPECT_TRUE(agent_->awaitFrame({"heartbeat"}, 30s));

  // A page that opens later sees what came before.
  auto later = std::make_unique<Page>(gateway_->port(), gateway_->caPem());
  auto agents = later->next("agents");
  ASSERT_TRUE(agents && (*agents)["agents"].size() == 1) << (agents ? agents->dump() : "none");
  const Json& a = (*agents)["agents"][0];
  EXPECT_EQ(a["key"], "a1");
  EXPECT_EQ(a["commonName"], "build-host-7");
  EXPECT_EQ(a["role"], "candidate");
  EXPECT_EQ(a["version"], "1.3.0");
  EXPECT_EQ(a["watchdogVersion"], "0.9.1");
  EXPECT_EQ(a["address"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << a.dump();
  EXPECT_EQ(a["connected"], true);
  EXPECT_EQ(a["disconnectedAt"], 0);
  EXPECT_GT(a["lastHeartbeatAt"].get<std::int64_t>(), 0);
  auto history = later->next("metrics_history");
  ASSERT_TRUE(history);
  EXPECT_EQ((*history)["agent"], "a1");
  const Json& samples = (*history)["samples"];
  ASSERT_FALSE(samples.empty());
  for (std::size_t i = 1; i < samples.size(); ++i) {
    EXPECT_GT(samples[i]["metrics"]["cpuPercent"].get<double>(), samples[i - 1]["metrics"]["cpuPercent"].get<double>());
  }

  run_.reset();
  agents = later->next("agents");
  ASSERT_TRUE(agents && (*agents)["agents"].size() == 1) << (agents ? agents->dump() : "none");
  EXPECT_EQ((*agents)["agents"][0]["connected"], false);
  EXPECT_GT((*agents)["agents"][0]["disconnectedAt"].get<std::int64_t>(), 0);
  // A gone agent has no history to show, and takes nothing.
  auto third = std::make_unique<Page>(gateway_->port(), gateway_->caPem());
  ASSERT_TRUE(third->next("agents"));
  EXPECT_EQ(third->error(R"({"type":"job_start","agent":"a1","command":"true"})"),
            R"(job_start: no agent "a1" is connected)");
  EXPECT_FALSE(third->next("metrics_history", 0ms));
}

TEST_F(ConsoleApiTest, RunsJobsAndTerminalsForThePageThatStartedThem) {
  startAgent();
  auto page = openPage();
  auto other = openPage();

  page->send(R"({"type":"job_start","agent":"a1","command":"echo out; echo err >&2; exit 3","req":"j1"})");
  Json started = page->answer("job_started", "j1");
  const std::string job = started.value("jobId", "");
  EXPECT_EQ(job.size(), 16u);
  EXPECT_EQ(started["command"], "echo out; echo err >&2; exit 3");
  std::map<std::string, std::string> output;
  std::optional<Json> m;
  while ((m = page->nextOf({"job_output", "job_result"})) && (*m)["type"] == "job_output") {
    EXPECT_EQ((*m)["jobId"], job);
    output[(*m)["stream"]] += (*m)["data"].get<std::string>();
  }
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["jobId"], job);
  EXPECT_EQ((*m)["exitCode"], 3);
  EXPECT_EQ(output, (std::map<std::string, std::string>{{"stdout", "out\n"}, {"stderr", "err\n"}}));

  page->send(R"({"type":"term_start","agent":"a1","shell":"/bin/sh","cols":100,"rows":30,"req":"t1"})");
  const std::string term = page->answer("term_started", "t1").value("sessionId", "");
  page->send(R"({"type":"term_input","sessionId":")" + term + R"(","data":"stty size; echo $((6*7))\n"})");
  std::string screen;
  while (screen.find("30 100") == std::string::npos || screen.find("42") == std::string::npos) {
    auto output = page->next("term_output");
    ASSERT_TRUE(output) << screen;
    screen += (*output)["data"].get<std::string>();
  }

  struct Case {
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"job_cancel","jobId":")" + job + R"("})", R"(job_cancel: no running job ")" + job + R"(" of this page)"},
      {R"({"type":"term_input","sessionId":")" + term + R"(","data":"x"})",
       R"(term_input: no terminal ")" + term + R"(" of this page)"},
      {R"({"type":"term_stop","sessionId":")" + term + R"("})", R"(term_stop: no terminal ")" + term + R"(" of this page)"},
      {R"({"type":"job_start","agent":"a9","command":"true"})", R"(job_start: no agent "a9" is connected)"},
      {R"({"type":"job_start","agent":"a1","command":""})", "job_start: command must be a non-empty text"},
      {R"({"type":"term_start","agent":"a1","cols":0,"rows":30})",
       "term_start: cols and rows must be integers from 1 to 65535"},
      {R"({"type":"term_start","agent":"a1","cols":80,"rows":65536})",
       "term_start: cols and rows must be integers from 1 to 65535"},
      {R"({"type":"fs_list","agent":"a1"})", "fs_list: path must be a non-empty text"},
      {R"({"type":"update_offer","agent":"a1","kind":"agent","build":"00"})", R"(update_offer: no build "00" is stored)"},
      {R"({"type":"update_commit","agent":"a1","kind":"kernel"})",
       R"(update_commit: kind must be "agent" or "watchdog", not "kernel")"},
  };
  for (const Case& c : cases) EXPECT_EQ(other->error(c.message), c.error) << c.message;
  // The owner's terminal is untouched by all that.
  page->send(R"({"type":"term_input","sessionId":")" + term + R"(","data":"echo still here\n"})");
  for (screen.clear(); screen.find("still here\r\n") == std::string::npos;) {
    auto output = page->next("term_output");
    ASSERT_TRUE(output) << screen;
    screen += (*output)["data"].get<std::string>();
  }

  // Within the page's limits only (two of each in this fixture).
  page->send(R"({"type":"term_start","agent":"a1","shell":"/bin/sh"})");
  ASSERT_TRUE(page->next("term_started"));
  EXPECT_EQ(page->error(R"({"type":"term_start","agent":"a1"})"),
            "term_start: this page has 2 terminals open already, the most it may");
  for (int i = 0; i < 2; ++i) {
    page->send(R"({"type":"job_start","agent":"a1","command":"sleep 60"})");
    ASSERT_TRUE(page->next("job_started"));
  }
  EXPECT_EQ(page->error(R"({"type":"job_start","agent":"a1","command":"true"})"),
            "job_start: this page runs 2 jobs already, the most it may");

  page->send(R"({"type":"term_stop","sessionId":")" + term + R"("})");
  auto exit = page->next("term_exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["sessionId"], term);
  EXPECT_EQ((*exit)["exitCode"], -1);

  // The agent's connection breaks: the running jobs end and the terminal is reported ended.
  agent_->abort();
  for (int i = 0; i < 2; ++i) {
    auto ended = page->next("job_result");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["exitCode"], -1);
    EXPECT_EQ((*ended)["error"], "agent build-host-7 disconnected");
  }
  auto ended = page->next("term_ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["reason"], "agent build-host-7 disconnected");
}

TEST_F(ConsoleApiTest, DownloadsAndUploadsFilesWithTheirBytesIntact) {
  startAgent();
  auto page = openPage();
  const std::string original = pattern(5 * 1000 * 1000 + 17, 1);
  ASSERT_TRUE(base::writeFile(tmp_.path("original"), original, 0600));

  page->send(R"({"type":"fs_list","agent":"a1","path":")" + tmp_.path() + R"(","req":"ls"})");
  Json listed = page->answer("fs_list", "ls");
  ASSERT_EQ(listed["entries"].size(), 2u) << listed.dump();  // the gateway's folder and the file
  page->send(R"({"type":"fs_roots","agent":"a1","req":"roots"})");
  EXPECT_EQ(page->answer("fs_roots", "roots")["roots"], Json::array({"/"}));

  page->send(R"({"type":"download","agent":"a1","path":")" + tmp_.path("original") + R"(","req":"d"})");
  Json started = page->answer("transfer_started", "d");
  EXPECT_EQ(started["direction"], "download");
  const auto down = started["transfer"].get<std::uint32_t>();
  const std::string url = started.value("url", "");
  ASSERT_TRUE(url.starts_with("/console/download/") && url.size() == 18 + 32) << url;
  // Nothing is read on the agent until the browser asks for the bytes.
  EXPECT_FALSE(agent_->awaitFrame({"fs_chunk"}, 0ms));
  Fetch fetch(gateway_->caPem(), gateway_->url() + url);
  EXPECT_EQ(fetch.result(), CURLE_OK);
  EXPECT_EQ(fetch.status(), 200);
  EXPECT_TRUE(fetch.body() == original) << fetch.body().size();
  for (const char* header : {"content-type: application/octet-stream", "transfer-encoding: chunked",
                             "content-disposition: attachment; filename=\"original\"; filename*=UTF-8''original",
                             "cache-control: no-store", "x-content-type-options: nosniff"}) {
    std::string headers = fetch.headers();
    std::transform(headers.begin(), headers.end(), headers.begin(), [](char c) { return std::tolower(c); });
    std::string want = header;
    std::transform(want.begin(), want.end(), want.begin(), [](char c) { return std::tolower(c); });
    EXPECT_NE(headers.find(want + "\r\n"), std::string::npos) << fetch.headers();
  }
  std::optional<Json> end;
  std::uint64_t progressed = 0;
  while ((end = page->nextOf({"transfer_progress", "transfer_end"})) && (*end)["type"] == "transfer_progress") {
    EXPECT_GE((*end)["bytes"].get<std::uint64_t>(), progressed);
    progressed = (*end)["bytes"].get<std::uint64_t>();
  }
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["transfer"], down);
  EXPECT_EQ((*end)["bytes"], original.size());
  EXPECT_FALSE(end->contains("error")) << end->dump();
  // The address was for one fetch.
  EXPECT_EQ(httpGet(gateway_->caPem(), gateway_->url() + url).first, 404);

  const std::string copy = tmp_.path("copy");
  const auto up = startTransfer(*page, R"({"type":"upload","agent":"a1","path":")" + copy + R"(","size":)" +
                                           std::to_string(original.size()) + "}");
  EXPECT_NE(up, down);
  for (std::size_t at = 0; at < original.size(); at += 1 << 20) {
    page->sendBinary(up, std::string_view(original).substr(at, 1 << 20));
  }
  page->send(R"({"type":"upload_end","transfer":)" + std::to_string(up) + "}");
  end = page->next("transfer_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["transfer"], up);
  EXPECT_FALSE(end->contains("error")) << end->dump();
  EXPECT_TRUE(fileBytes(copy) == original);

  // A failed read and a refused write name the file; the browser is not given a file it would keep.
  auto [missing, failed] = startDownload(*page, tmp_.path("missing"));
  end = page->next("transfer_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["transfer"], missing);
  EXPECT_NE((*end)["error"].get<std::string>().find(tmp_.path("missing")), std::string::npos) << end->dump();
  EXPECT_NE(failed->result(), CURLE_OK);
  const auto refused =
      startTransfer(*page, R"({"type":"upload","agent":"a1","path":")" + tmp_.path("no/such/dir/f") + R"(","size":3})");
  end = page->next("transfer_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["transfer"], refused);
  EXPECT_NE((*end)["error"].get<std::string>().find("no/such/dir/f"), std::string::npos) << end->dump();
}

TEST_F(ConsoleApiTest, RefusesTransfersThatAreNotThePagesOrBeyondTheirLimits) {
  startAgent();
  auto page = openPage();
  auto other = openPage();
  ASSERT_TRUE(base::writeFile(tmp_.path("small"), "abc", 0600));
  const auto up = startTransfer(*page, R"({"type":"upload","agent":"a1","path":")" + tmp_.path("up") + R"(","size":4})");
  const std::string n = std::to_string(up);

  struct Case {
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"upload_end","transfer":)" + n + "}", "upload_end: no transfer " + n + " of this page"},
      {R"({"type":"transfer_cancel","transfer":)" + n + "}", "transfer_cancel: no transfer " + n + " of this page"},
      {R"({"type":"transfer_cancel","transfer":"1"})", R"(transfer_cancel: no transfer "1" of this page)"},
      {R"({"type":"upload","agent":"a1","path":"/tmp/x","size":-1})",
       "upload: size must be a whole number of bytes up to 9007199254740992"},
      {R"({"type":"build_upload","name":"agent","size":268435457})",
       "build_upload: size must be a whole number of bytes up to 268435456"},
      {R"({"type":"download","agent":"a1"})", "download: path must be a non-empty text"},
  };
  for (const Case& c : cases) EXPECT_EQ(other->error(c.message), c.error) << c.message;
  other->sendBinary(up, "xy");
  EXPECT_EQ(other->next("error").value_or(Json::object()).value("error", ""), "upload: no upload " + n + " of this page");
  other->send("\x01\x02");  // text that is no JSON
  EXPECT_EQ(other->next("error").value_or(Json::object()).value("error", ""), "read message: invalid JSON");

  // More bytes than announced end the transfer; the page may go on.
  page->sendBinary(up, "12345");
  auto end = page->next("transfer_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["error"], "upload: more bytes than the 4 announced");

  // Uploads run until their end: two of them are this page's most (in this fixture).
  startTransfer(*page, R"({"type":"upload","agent":"a1","path":")" + tmp_.path("up2") + R"(","size":1})");
  startTransfer(*page, R"({"type":"build_upload","name":"b","size":1})");
  EXPECT_EQ(page->error(download(tmp_.path("small"))), "download: this page runs 2 transfers already, the most it may");
  EXPECT_FALSE(page->closed());
  EXPECT_FALSE(other->closed());
}

TEST_F(ConsoleApiTest, RefusesDownloadAddressesThatAreUsedLapsedOrOfAPageThatLeft) {
  startAgent();
  auto page = openPage();
  ASSERT_TRUE(base::writeFile(tmp_.path("small"), "abc", 0600));

  // Never asked for: the ticket lapses, and the download ends with it.
  const auto lapsed = startTransfer(*page, download(tmp_.path("small")));
  const std::string lapsedUrl = lastUrl_;
  auto end = page->next("transfer_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["transfer"], lapsed);
  EXPECT_EQ((*end)["error"], "download: the browser did not fetch it within 3s");

  // A page that leaves takes its tickets with it.
  auto other = openPage();
  startTransfer(*other, download(tmp_.path("small")));
  const std::string leftUrl = lastUrl_;
  other.reset();

  for (const std::string& url : {lapsedUrl, leftUrl, gateway_->url() + "/console/download/" + std::string(32, '0'),
                                 gateway_->url() + "/console/download/"}) {
    EXPECT_EQ(httpGet(gateway_->caPem(), url).first, 404) << url;
  }
  // None of them read anything on the agent, and the page goes on.
  EXPECT_FALSE(agent_->awaitFrame({"fs_chunk"}, 0ms));
  auto [t, fetch] = startDownload(*page, tmp_.path("small"));
  EXPECT_EQ(fetch->result(), CURLE_OK);
  EXPECT_EQ(fetch->body(), "abc");
  end = page->next("transfer_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["transfer"], t);
  EXPECT_EQ((*end)["bytes"], 3);
}

// A download cut short on the gateway's side, whatever cuts it, ends the browser's response without
// its last chunk, so that the browser does not keep a short file as whole; the agent is let go.
TEST_F(ConsoleApiTest, ADownloadCutShortEndsTheBrowsersResponseIncomplete) {
  startAgent();
  auto page = openPage();
  const std::string big = pattern(40 << 20, 2);
  ASSERT_TRUE(base::writeFile(tmp_.path("big"), big, 0600));
  enum class Cut { Cancel, AgentGone, BrowserGone };
  for (Cut cut : {Cut::Cancel, Cut::BrowserGone, Cut::AgentGone}) {
    SCOPED_TRACE(static_cast<int>(cut));
    auto [t, fetch] = startDownload(*page, tmp_.path("big"), true);
    ASSERT_TRUE(agent_->awaitReadingPaused(true, 30s));
    switch (cut) {
      case Cut::Cancel:
        page->send(R"({"type":"transfer_cancel","transfer":)" + std::to_string(t) + "}");
        break;
      case Cut::BrowserGone:
        fetch->walkAway();
        break;
      case Cut::AgentGone:
        agent_->abort();
        break;
    }
    fetch->hold(false);
    auto end = page->next("transfer_end");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["transfer"], t);
    const std::string error = end->value("error", "");
    switch (cut) {
      case Cut::Cancel:
        EXPECT_EQ(error, "cancelled");
        EXPECT_EQ((*end)["cancelled"], true);
        break;
      case Cut::BrowserGone:
        EXPECT_TRUE(error.starts_with("download: the browser dropped it: ")) << error;
        break;
      case Cut::AgentGone:
        EXPECT_EQ(error, "agent build-host-7 disconnected");
        break;
    }
    auto result = fetch->result();
    ASSERT_TRUE(result);
    EXPECT_NE(*result, CURLE_OK);
    EXPECT_EQ(fetch->status(), 200);
    EXPECT_LT(fetch->body().size(), big.size());
    EXPECT_TRUE(fetch->body() == big.substr(0, fetch->body().size()));
    if (cut == Cut::AgentGone) break;
    // The agent reads again and the page goes on working.
    EXPECT_TRUE(agent_->awaitReadingPaused(false, 30s));
    page->send(R"({"type":"fs_roots","agent":"a1","req":"after"})");
    EXPECT_EQ(page->answer("fs_roots", "after")["roots"], Json::array({"/"}));
  }
  EXPECT_FALSE(page->closed());
}

TEST_F(ConsoleApiTest, ABrowserThatStopsReadingHoldsTheAgentBackWithTheGatewaysMemoryBounded) {
  startAgent();
  auto page = openPage();
  const std::string big = pattern(40 << 20, 3);
  ASSERT_TRUE(base::writeFile(tmp_.path("big"), big, 0600));
  auto [t, fetch] = startDownload(*page, tmp_.path("big"), true);
  // What waits for the browser passes the mark: the gateway stops reading the agent rather than
  // buffering on, so that it holds no more than the mark and what one read brings.
  ASSERT_TRUE(agent_->awaitReadingPaused(true, 30s));
  fetch->hold(false);
  EXPECT_EQ(fetch->result(), CURLE_OK);
  EXPECT_TRUE(fetch->body() == big);
  auto end = page->next("transfer_end", 60s);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["transfer"], t);
  EXPECT_EQ((*end)["bytes"], big.size());
  EXPECT_TRUE(agent_->awaitReadingPaused(false, 30s));
  EXPECT_FALSE(page->closed());
}

TEST_F(ConsoleApiTest, ADownloadWhoseAgentFallsSilentEndsButOneTheBrowserHoldsBackDoesNot) {
  startAgent();
  auto page = openPage();
  const std::string big = pattern(40 << 20, 4);
  ASSERT_TRUE(base::writeFile(tmp_.path("big"), big, 0600));
  // A read that never returns: the agent's open of a FIFO waits for a writer that does not come.
  const std::string fifo = tmp_.path("stuck");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // However the test ends, a writer that comes and goes lets the agent's open return, so that the
  // agent can stop.
  struct Unstick {
    std::string path;
    ~Unstick() {
      int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
  } unstick{fifo};

  auto [held, heldFetch] = startDownload(*page, tmp_.path("big"), true);
  ASSERT_TRUE(agent_->awaitReadingPaused(true, 30s));
  auto [stuck, stuckFetch] = startDownload(*page, fifo);
  auto end = page->next("transfer_end", 30s);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["transfer"], stuck);
  EXPECT_EQ((*end)["error"], "download: agent build-host-7 sent nothing for 3s");
  EXPECT_NE(stuckFetch->result(), CURLE_OK);

  // Paused for longer than that, the held download is whole once the browser reads on.
  heldFetch->hold(false);
  EXPECT_EQ(heldFetch->result(), CURLE_OK);
  EXPECT_TRUE(heldFetch->body() == big);
  end = page->next("transfer_end", 60s);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["transfer"], held);
  EXPECT_FALSE(end->contains("error")) << end->dump();
}

TEST(BuildStore, AStartingHubRemovesUploadsThatACrashLeftHalfWritten) {
  TempDir tmp;
  fs::create_directories(tmp.path("builds"));
  const std::string id(64, 'a');
  ASSERT_TRUE(base::writeFile(tmp.path("builds/.upload-0123456789abcdef"), "half", 0600));
  ASSERT_TRUE(base::writeFile(tmp.path("builds/" + id), "whole", 0600));
  ViewerHub hub(ViewerOptions{kToken, tmp.path(), tmp.path()});
  EXPECT_FALSE(fs::exists(tmp.path("builds/.upload-0123456789abcdef")));
  EXPECT_EQ(fileBytes(tmp.path("builds/" + id)), "whole");
}

TEST_F(ConsoleApiTest, StoresBuildsServesThemAndOffersThemAsUpdates) {
  startAgent();
  auto page = openPage();
  const std::string build = pattern(3 * 1000 * 1000, 5);
  page->send(R"({"type":"build_upload","name":"kelto-agent","size":)" + std::to_string(build.size()) + R"(,"req":"b"})");
  Json started = page->answer("transfer_started", "b");
  EXPECT_EQ(started["direction"], "build");
  const auto t = started["transfer"].get<std::uint32_t>();
  for (std::size_t at = 0; at < build.size(); at += 1 << 20) page->sendBinary(t, std::string_view(build).substr(at, 1 << 20));
  page->send(R"({"type":"upload_end","transfer":)" + std::to_string(t) + R"(,"req":"e"})");
  auto end = page->next("transfer_end");
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->contains("error")) << end->dump();
  Json stored = page->answer("build_stored", "e");
  const std::string sha = sha256Hex(build);
  EXPECT_EQ(stored["build"], sha);
  EXPECT_EQ(stored["sha256"], sha);
  EXPECT_EQ(stored["size"], build.size());
  EXPECT_EQ(stored["url"], gateway_->url() + "/builds/" + sha);

  auto served = httpGet(gateway_->caPem(), stored["url"]);
  EXPECT_EQ(served.first, 200);
  EXPECT_TRUE(served.second == build);
  for (const std::string& target : std::vector<std::string>{"/builds/" + std::string(64, '0'), "/builds/../ca.key", "/builds/"}) {
    EXPECT_EQ(httpGet(gateway_->caPem(), gateway_->url() + target).first, 404) << target;
  }

  page->send(R"({"type":"update_offer","agent":"a1","kind":"agent","build":")" + sha +
             R"(","version":"1.4.0","sig":"c2ln","req":"o"})");
  EXPECT_EQ(page->answer("update_sent", "o")["version"], "1.4.0");
  EXPECT_EQ(nextCall(), "update 1.4.0 " + stored["url"].get<std::string>() + " " + sha + " c2ln");
  page->send(R"({"type":"update_offer","agent":"a1","kind":"watchdog","build":")" + sha +
             R"(","version":"0.9.2","sig":"c2ln"})");
  ASSERT_TRUE(page->next("update_sent"));
  EXPECT_EQ(nextCall(), "watchdog-update 0.9.2 " + stored["url"].get<std::string>() + " " + sha + " c2ln");
  page->send(R"({"type":"update_commit","agent":"a1","kind":"agent","req":"c"})");
  EXPECT_EQ(page->answer("update_committed", "c")["kind"], "agent");
  EXPECT_EQ(nextCall(), "commit");
  EXPECT_EQ(page->error(R"({"type":"update_offer","agent":"a1","kind":"agent","build":")" + sha +
                        R"(","version":"1.4.0","sig":""})"),
            "update_offer: sig must be a non-empty text");

  // A build short of its announced size is not stored.
  page->send(R"({"type":"build_upload","name":"short","size":10})");
  const auto s = page->next("transfer_started").value_or(Json::object()).value("transfer", 0u);
  page->sendBinary(s, "12345");
  page->send(R"({"type":"upload_end","transfer":)" + std::to_string(s) + "}");
  end = page->next("transfer_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["error"], "build_upload: 5 bytes came of the 10 announced");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path("gateway/builds")), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kelto::devgw
