// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "devgw/cert_authority.h"
#include "devgw/console.h"
#include "devgw/console_command.h"
#include "devgw/device_registry.h"
#include "devgw/frame_log.h"
#include "devgw/gateway.h"
#include "devgw/token_store.h"
#include "devgw/viewer_hub.h"
#include "enroll/enroll.h"
#include "services.h"
#include "transport/auth.h"
#include "transport/frames.h"
#include "transport/session.h"

namespace kelto::devgw {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

struct TestCsr {
  PkeyPtr key;
  std::string pem;
};

// An RSA key and a SHA-256 certificate request with only a common name, as the agent makes them.
TestCsr makeCsr(const std::string& commonName) {
  TestCsr out{PkeyPtr(EVP_RSA_gen(2048)), {}};
  X509ReqPtr req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), out.key.get());
  EXPECT_GT(X509_REQ_sign(req.get(), out.key.get(), EVP_sha256()), 0);
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out.pem.assign(data, static_cast<size_t>(n));
  return out;
}

std::string pemToDer(const std::string& pem) {
  auto begin = pem.find('\n') + 1;
  auto end = pem.find("-----END");
  return base::base64Decode(pem.substr(begin, end - begin)).value();
}

std::string derToCsrPem(const std::string& der) {
  std::string b64 = base::base64Encode(der), pem = "-----BEGIN CERTIFICATE REQUEST-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE REQUEST-----\n";
}

// X509_V_OK when certPem chains to caPem for the purpose.
int verifyCert(const std::string& caPem, const std::string& certPem, int purpose) {
  auto ca = certFromPem(caPem);
  auto cert = certFromPem(certPem);
  if (!ca || !cert) return -1;
  std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  X509_STORE_add_cert(store.get(), ca->get());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert->get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

std::string commonNameOf(X509* cert) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CertAuthority, PersistsAcrossLoads) {
  TempDir tmp;
  const std::string dir = tmp.path("nested/data");
  auto first = CertAuthority::load(dir);
  ASSERT_TRUE(first) << first.error().message();
  auto second = CertAuthority::load(dir);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->caPem(), second->caPem());
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/ca.key"), 0600u);
  auto cert = certFromPem(first->caPem());
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_ca(cert->get()), 1);
  EXPECT_EQ(verifyCert(first->caPem(), first->caPem(), X509_PURPOSE_ANY), X509_V_OK);
}

TEST(CertAuthority, RefusesCertificateWithoutKey) {
  TempDir tmp;
  ASSERT_TRUE(CertAuthority::load(tmp.path()));
  fs::remove(tmp.path("ca.key"));
  EXPECT_FALSE(CertAuthority::load(tmp.path()));
}

TEST(CertAuthority, IssuesClientCertificateForRequest) {
  TempDir tmp;
  auto ca = CertAuthority::load(tmp.path());
  ASSERT_TRUE(ca) << ca.error().message();
  TestCsr csr = makeCsr("build-host-7");
  auto request = CertAuthority::parseCsr(csr.pem);
  ASSERT_TRUE(request) << request.error().message();
  auto pem = ca->issueClientCert(*request);
  ASSERT_TRUE(pem) << pem.error().message();

  EXPECT_EQ(verifyCert(ca->caPem(), *pem, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  auto cert = certFromPem(*pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(commonNameOf(cert->get()), "build-host-7");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert->get()), X509_REQ_get_subject_name(request->get())), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert->get()), csr.key.get()), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(cert->get()) & XKU_SSL_CLIENT);
  EXPECT_EQ(X509_check_ca(cert->get()), 0);
}

TEST(CertAuthority, RefusesBrokenRequests) {
  TestCsr csr = makeCsr("build-host-7");
  std::string der = pemToDer(csr.pem);
  std::string otherSubject = der;
  otherSubject.replace(otherSubject.find("build-host-7"), 12, "build-host-8");
  std::string otherSignature = der;
  otherSignature.back() ^= 0x01;

  const std::map<std::string, std::string> cases = {
      {"not PEM", "hello"},
      {"subject changed after signing", derToCsrPem(otherSubject)},
      {"signature changed", derToCsrPem(otherSignature)},
  };
  ASSERT_TRUE(CertAuthority::parseCsr(derToCsrPem(der))) << "the re-encoding itself must be sound";
  for (const auto& [name, pem] : cases) {
    auto request = CertAuthority::parseCsr(pem);
    ASSERT_FALSE(request) << name;
    EXPECT_TRUE(is(request.error(), ErrInvalidCsr)) << name << ": " << request.error().message();
  }
}

TEST(TokenStore, TokenWorksOnceAcrossStores) {
  TempDir tmp;
  TokenStore server(tmp.path()), commandLine(tmp.path());
  auto token = commandLine.create();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token->size(), 32u);

  EXPECT_EQ(server.consume("0123456789abcdef0123456789abcdef"), false);
  EXPECT_EQ(server.consume(""), false);
  EXPECT_EQ(server.consume(*token), true);
  EXPECT_EQ(server.consume(*token), false);
  EXPECT_EQ(commandLine.consume(*token), false);
}

TEST(TokenStore, ConcurrentStoresLoseNoTokenAndSpendEachOnce) {
  TempDir tmp;
  constexpr int kThreads = 8, kEach = 8;
  std::vector<std::string> tokens[kThreads];
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        TokenStore store(tmp.path());
        for (int i = 0; i < kEach; ++i) tokens[t].push_back(store.create().value());
      });
    }
  }
  std::atomic<int> accepted{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        TokenStore store(tmp.path());
        for (const auto& list : tokens) {
          for (const auto& token : list) accepted += store.consume(token).value() ? 1 : 0;
        }
      });
    }
  }
  EXPECT_EQ(accepted.load(), kThreads * kEach);
}

struct Reply {
  long status = 0;
  std::string contentType;
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request over TLS, trusting only caPem and checking the name 127.0.0.1 against the server's cert.
Reply request(const std::string& caPem, const std::string& url, const std::string& method = "POST",
              const std::string& body = "") {
  std::unique_ptr<CURL, OpenSslDeleter<curl_easy_cleanup>> curl(curl_easy_init());
  Reply reply;
  curl_blob ca{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  CURLcode rc = curl_easy_perform(curl.get());
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  if (type) reply.contentType = type;
  return reply;
}

std::string enrollBody(const std::string& token, const std::string& csr) {
  base::Json body;
  body["token"] = token;
  body["csr"] = csr;
  body["hostname"] = "build-host-7";
  body["os"] = "linux";
  body["arch"] = "amd64";
  return base::dumpJson(body);
}

std::string errorCode(const Reply& reply) {
  auto json = base::Json::parse(reply.body, nullptr, false);
  return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "<" + reply.body + ">";
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = std::make_unique<Gateway>(GatewayOptions{tmp_.path(), "127.0.0.1", 0});
    auto started = gateway_->start();
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_NE(gateway_->port(), 0);
  }
  std::string enrollUrl(const std::string& path = "/agent/enroll") const { return gateway_->url() + path; }
  std::string newToken() { return gateway_->tokens().create().value(); }

  TempDir tmp_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(GatewayTest, EnrollsOnceOverHttps) {
  TestCsr csr = makeCsr("build-host-7");
  std::string body = enrollBody(newToken(), csr.pem);

  Reply ok = request(gateway_->caPem(), enrollUrl(), "POST", body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.contentType, "application/json");
  auto answer = base::Json::parse(ok.body);
  ASSERT_TRUE(answer.contains("certificate") && answer.contains("ca") && answer.contains("device_id")) << ok.body;
  EXPECT_EQ(answer["ca"], gateway_->caPem());
  EXPECT_FALSE(answer["device_id"].get<std::string>().empty());
  EXPECT_EQ(verifyCert(gateway_->caPem(), answer["certificate"], X509_PURPOSE_SSL_CLIENT), X509_V_OK);

  Reply again = request(gateway_->caPem(), enrollUrl(), "POST", body);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(errorCode(again), "invalid_token");

  Reply doubleSlash = request(gateway_->caPem(), enrollUrl("//agent/enroll"), "POST", enrollBody(newToken(), csr.pem));
  EXPECT_EQ(doubleSlash.status, 404);
  EXPECT_EQ(errorCode(doubleSlash), "not_found");

  auto seen = gateway_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/agent/enroll");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[2].target, "//agent/enroll");
}

TEST_F(GatewayTest, AnswersEachFaultWithItsCode) {
  const std::string goodCsr = makeCsr("h").pem;
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    long status;
    const char* code;
  };
  const Case cases[] = {
      {"POST", "/agent/enroll", "not json", 400, "bad_request"},
      {"POST", "/agent/enroll", "[1,2]", 400, "bad_request"},
      {"POST", "/agent/enroll", R"({"token":"x"})", 400, "bad_request"},
      {"POST", "/agent/enroll", enrollBody(newToken(), "garbage"), 400, "invalid_csr"},
      {"POST", "/agent/enroll", enrollBody("unknown", goodCsr), 403, "invalid_token"},
      {"GET", "/agent/enroll", "", 405, "method_not_allowed"},
      {"POST", "/agent/enroll/", enrollBody(newToken(), goodCsr), 404, "not_found"},
      {"GET", "/", "", 404, "not_found"},
  };
  for (const Case& c : cases) {
    Reply reply = request(gateway_->caPem(), enrollUrl(c.path), c.method, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(errorCode(reply), c.code) << c.method << " " << c.path << " " << c.body;
  }
}

TEST_F(GatewayTest, BrokenRequestDoesNotSpendToken) {
  const std::string token = newToken();
  Reply bad = request(gateway_->caPem(), enrollUrl(), "POST", enrollBody(token, "garbage"));
  EXPECT_EQ(bad.status, 400);
  Reply good = request(gateway_->caPem(), enrollUrl(), "POST", enrollBody(token, makeCsr("h").pem));
  EXPECT_EQ(good.status, 200) << good.body;
}

TEST_F(GatewayTest, ResponderReplacesAnswer) {
  const std::string token = newToken();
  gateway_->setEnrollResponder([](const HttpRequestRecord& r) -> std::optional<HttpAnswer> {
    if (r.target != "/agent/enroll") return std::nullopt;
    return HttpAnswer{500, "text/plain", "upstream down"};
  });
  Reply replaced = request(gateway_->caPem(), enrollUrl(), "POST", enrollBody(token, makeCsr("h").pem));
  EXPECT_EQ(replaced.status, 500);
  EXPECT_EQ(replaced.contentType, "text/plain");
  EXPECT_EQ(replaced.body, "upstream down");
  EXPECT_EQ(request(gateway_->caPem(), enrollUrl("/other")).status, 404);
  EXPECT_EQ(gateway_->tokens().consume(token), true) << "an overridden answer must not spend the token";
}

TEST_F(GatewayTest, StopClosesSilentConnections) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(gateway_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A later connection is answered only after the silent one has been accepted.
  EXPECT_EQ(request(gateway_->caPem(), enrollUrl("/")).status, 404);

  auto began = std::chrono::steady_clock::now();
  gateway_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  char byte;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the server should have closed the connection";
  ::close(fd);
}

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

struct ClientIdentity {
  std::string certPem;
  std::string keyPem;
};

// A key and request made the agent's way, signed by ca.
ClientIdentity issueIdentity(const CertAuthority& ca, const std::string& commonName) {
  auto made = enroll::generateKeyAndCSR(commonName);
  EXPECT_TRUE(made) << made.error().message();
  auto csr = CertAuthority::parseCsr(made->csrPEM);
  EXPECT_TRUE(csr) << csr.error().message();
  auto cert = ca.issueClientCert(*csr);
  EXPECT_TRUE(cert) << cert.error().message();
  return {*cert, made->keyPEM};
}

transport::Config agentConfig(const Gateway& gateway, const ClientIdentity& id) {
  transport::Config cfg;
  cfg.url = gateway.connectUrl();
  cfg.clientCertPEM = id.certPem;
  cfg.clientKeyPEM = id.keyPem;
  cfg.gatewayCAPEM = gateway.caPem();
  cfg.role = "incumbent";
  cfg.version = "1.2.0";
  return cfg;
}

// The project's own agent session, on a thread of its own until it ends or is stopped.
class AgentRun {
 public:
  explicit AgentRun(transport::Config cfg) {
    auto ended = std::make_shared<std::promise<std::string>>();
    end_ = ended->get_future();
    thread_ = std::jthread([ctx = ctx_, cfg = std::move(cfg), ended]() mutable {
      ended->set_value(transport::run(ctx, std::move(cfg)).message());
    });
  }
  ~AgentRun() { ctx_->cancel(); }
  void stop() { ctx_->cancel(); }
  // The error that run() returned, or "<still running>".
  std::string awaitEnd(std::chrono::milliseconds timeout) {
    if (end_.wait_for(timeout) != std::future_status::ready) return "<still running>";
    return end_.get();
  }

 private:
  // Bounds the session even when a test fails to stop it.
  base::ContextPtr ctx_ = base::Context::background()->withTimeout(std::chrono::seconds(90));
  std::future<std::string> end_;
  std::jthread thread_;
};

class AgentSessionTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (!HasFatalFailure()) agentId_ = issueIdentity(gateway_->ca(), "build-host-7");
  }
  ClientIdentity agentId_;
};

std::string field(const std::string& frame, const char* key) {
  auto json = base::Json::parse(frame, nullptr, false);
  if (!json.is_object() || !json.contains(key)) return "<no " + std::string(key) + ">";
  return json[key].is_string() ? json[key].get<std::string>() : json[key].dump();
}

TEST_F(AgentSessionTest, AuthenticatedAgentReportsAndAnswers) {
  transport::Config cfg = agentConfig(*gateway_, agentId_);
  cfg.watchdogVersion = "0.9.1";
  AgentRun run(cfg);
  auto agent = gateway_->awaitAgent(30s);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->commonName(), "build-host-7");
  EXPECT_EQ(agent->role(), "incumbent");
  EXPECT_EQ(agent->version(), "1.2.0");
  EXPECT_EQ(agent->watchdogVersion(), "0.9.1");
  EXPECT_EQ(field(agent->authResponse(), "cert"), agentId_.certPem);

  auto heartbeat = agent->awaitFrame({"heartbeat"}, 30s);
  ASSERT_TRUE(heartbeat);
  EXPECT_TRUE(base::Json::parse(*heartbeat)["metrics"].is_object()) << *heartbeat;

  ASSERT_TRUE(agent->send(R"({"type":"job","jobId":"j1","command":"true"})"));
  auto result = agent->awaitFrame({"job_result"}, 30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(field(*result, "jobId"), "j1");
  EXPECT_EQ(field(*result, "exitCode"), "-1");
  EXPECT_EQ(field(*result, "error"), "agent has no job runner configured");
  EXPECT_FALSE(agent->awaitFrame({"job_result"}, 0ms)) << "each frame is returned once";

  run.stop();
  auto closed = agent->awaitClosed(30s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "agent shutdown");
  EXPECT_EQ(run.awaitEnd(30s), "context canceled");
  EXPECT_FALSE(agent->send(R"({"type":"commit"})"));
  auto frames = agent->receivedFrames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front(), *heartbeat);
  EXPECT_NE(std::find(frames.begin(), frames.end(), *result), frames.end());
  EXPECT_EQ(gateway_->failedAuthentications(), 0);
}

TEST_F(AgentSessionTest, GatewaySideEndsSession) {
  struct Case {
    const char* name;
    std::function<void(Gateway&, AgentConnection&)> end;
    int agentCloseCode;  // 0: no close frame from the agent
  };
  const Case cases[] = {
      {"close", [](Gateway&, AgentConnection& a) { a.close(4000, "test over"); }, 4000},
      {"abort", [](Gateway&, AgentConnection& a) { a.abort(); }, 0},
      {"stop while reading is paused",
       [](Gateway& g, AgentConnection& a) {
         a.pauseReading(true);
         g.stop();
       },
       0},
  };
  for (const Case& c : cases) {
    AgentRun run(agentConfig(*gateway_, agentId_));
    auto agent = gateway_->awaitAgent(30s);
    ASSERT_TRUE(agent) << c.name;
    c.end(*gateway_, *agent);
    EXPECT_EQ(run.awaitEnd(30s), "context canceled") << c.name;
    auto closed = agent->awaitClosed(30s);
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(closed->code, c.agentCloseCode) << c.name;
    EXPECT_FALSE(agent->send(R"({"type":"commit"})")) << c.name;
  }
}

TEST_F(AgentSessionTest, RefusesClientCertificateOfAnotherCa) {
  TempDir otherDir;
  auto other = CertAuthority::load(otherDir.path());
  ASSERT_TRUE(other) << other.error().message();
  AgentRun run(agentConfig(*gateway_, issueIdentity(*other, "build-host-7")));
  EXPECT_EQ(run.awaitEnd(30s).rfind("dial gateway: ", 0), 0u);
  EXPECT_EQ(gateway_->failedAuthentications(), 1);
  EXPECT_FALSE(gateway_->awaitAgent(0ms));
}

// What a hand-made client saw on /agent/connect.
struct RawOutcome {
  unsigned httpStatus = 0;  // 101 when the upgrade was accepted
  std::string httpBody;
  std::string answer;  // the gateway's reply to the response
  int closeCode = 0;   // of the close that followed
};

using Responder = std::function<std::string(const std::string& nonce)>;

net::awaitable<void> rawExchange(net::ssl::context& tls, std::uint16_t port, const Responder& respond,
                                 RawOutcome& out) {
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(co_await net::this_coro::executor, tls);
  co_await beast::get_lowest_layer(ws).async_connect(
      net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port), net::use_awaitable);
  co_await ws.next_layer().async_handshake(net::ssl::stream_base::client, net::use_awaitable);
  websocket::response_type res;
  boost::system::error_code ec;
  co_await ws.async_handshake(res, "127.0.0.1", "/agent/connect", net::redirect_error(net::use_awaitable, ec));
  out.httpStatus = res.result_int();
  out.httpBody = res.body();
  if (ec) co_return;
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, net::use_awaitable);
  std::string challenge = beast::buffers_to_string(buffer.data());
  buffer.clear();
  const std::string response = respond(field(challenge, "nonce"));
  co_await ws.async_write(net::buffer(response), net::use_awaitable);
  co_await ws.async_read(buffer, net::use_awaitable);
  out.answer = beast::buffers_to_string(buffer.data());
  if (field(out.answer, "type") == "auth_ok") {
    co_await ws.async_close(websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
    co_return;
  }
  co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
  out.closeCode = ws.reason().code;
}

// Dials /agent/connect by hand, with id as client certificate (or none), and answers the challenge
// with respond(nonce).
RawOutcome rawConnect(const Gateway& gateway, const ClientIdentity* id, const Responder& respond) {
  net::io_context io;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.add_certificate_authority(net::buffer(gateway.caPem()));
  tls.set_verify_mode(net::ssl::verify_peer);
  if (id != nullptr) {
    tls.use_certificate_chain(net::buffer(id->certPem));
    tls.use_private_key(net::buffer(id->keyPem), net::ssl::context::pem);
  }
  RawOutcome out;
  net::co_spawn(io, rawExchange(tls, gateway.port(), respond, out), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "raw client: " << x.what();
    }
  });
  io.run_for(30s);
  return out;
}

std::string signedResponse(const ClientIdentity& id, const std::string& signedText) {
  auto key = transport::parsePrivateKey(id.keyPem);
  auto sig = transport::signChallenge(key->get(), signedText);
  return transport::authResponseFrame(id.certPem, *sig, "incumbent", "1.2.0", "");
}

TEST_F(AgentSessionTest, RefusesBadAuthentication) {
  const ClientIdentity otherAgent = issueIdentity(gateway_->ca(), "build-host-8");
  struct Case {
    const char* name;
    const ClientIdentity* tlsIdentity;
    Responder respond;
    unsigned httpStatus;
    std::string answer;
  };
  const Case cases[] = {
      {"no client certificate", nullptr, nullptr, 403, R"({"error":"client_certificate_required"})"},
      {"signature over another text", &agentId_,
       [&](const std::string& nonce) { return signedResponse(agentId_, nonce + "x"); }, 101,
       R"({"type":"auth_error","error":"bad_signature"})"},
      {"certificate other than the TLS one", &agentId_,
       [&](const std::string& nonce) { return signedResponse(otherAgent, nonce); }, 101,
       R"({"type":"auth_error","error":"bad_certificate"})"},
      {"not JSON", &agentId_, [](const std::string&) { return std::string("hello"); }, 101,
       R"({"type":"auth_error","error":"bad_response"})"},
  };
  int failures = 0;
  for (const Case& c : cases) {
    RawOutcome out = rawConnect(*gateway_, c.tlsIdentity, c.respond);
    EXPECT_EQ(out.httpStatus, c.httpStatus) << c.name;
    EXPECT_EQ(c.httpStatus == 101 ? out.answer : out.httpBody, c.answer) << c.name;
    EXPECT_EQ(out.closeCode, c.httpStatus == 101 ? 1008 : 0) << c.name;
    EXPECT_EQ(gateway_->failedAuthentications(), ++failures) << c.name;
  }
  EXPECT_FALSE(gateway_->awaitAgent(0ms));
  // The same client with an honest answer gets in, so the refusals above are the answers' fault.
  RawOutcome honest =
      rawConnect(*gateway_, &agentId_, [&](const std::string& nonce) { return signedResponse(agentId_, nonce); });
  EXPECT_EQ(honest.answer, R"({"type":"auth_ok"})");
  auto agent = gateway_->awaitAgent(30s);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->commonName(), "build-host-7");
  EXPECT_EQ(agent->watchdogVersion(), "");
  EXPECT_EQ(gateway_->failedAuthentications(), failures);
}

TEST(FrameLog, OneLinePerFrame) {
  const std::string longData(3000, 'a');
  struct Case {
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {R"({"type":"heartbeat","metrics":{"cpuPercent":1.5}})", R"(devgw: h1 sent heartbeat: {"cpuPercent":1.5})"},
      {R"({"type":"job_result","jobId":"j","exitCode":0})", R"(devgw: h1 sent: {"type":"job_result","jobId":"j","exitCode":0})"},
      {"{\"type\":\"x\",\n\"a\":1}", R"(devgw: h1 sent: {"type":"x","a":1})"},
      {"not\njson", R"(devgw: h1 sent: "not\njson")"},
      {R"({"type":"x","data":")" + longData + R"("})",
       R"(devgw: h1 sent: {"type":"x","data":")" + longData.substr(0, kFrameLogLimit - 20) +
           "... (truncated, 3022 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeFrame("h1", c.message), c.line);
}

TEST(ConsoleCommand, ParsesEachCommandOrSaysWhatIsWrong) {
  struct Case {
    std::string line;
    std::string parsed;  // name, then each argument after a |; or the error's text
  };
  const Case cases[] = {
      {"job uname -a", "job|uname -a"},
      {"  job ls / | head -3  ", "job|ls / | head -3"},
      {"term", "term|"},
      {"term /bin/sh -l", "term|/bin/sh -l"},
      {"type echo  hello", "type|echo  hello"},
      {"resize 120 30", "resize|120|30 -> 120x30"},
      {"stop", "stop"},
      {"ls /etc", "ls|/etc"},
      {"roots", "roots"},
      {"get /etc/os-release /tmp/os-release", "get|/etc/os-release|/tmp/os-release"},
      {"put '/tmp/my file' \"/tmp/their file\"", "put|/tmp/my file|/tmp/their file"},
      {"wait 1.5", "wait|1.5 -> 1500ms"},
      {"screen build-host-7", "screen|build-host-7|"},
      {R"(screen build-host-7 [{"urls": ["stun:127.0.0.1:3478"]}])", R"(screen|build-host-7|[{"urls": ["stun:127.0.0.1:3478"]}])"},
      {"screen-stop screen-1", "screen-stop|screen-1"},
      {R"(screen-signal s1 {"kind": "ice"})", R"(screen-signal|s1|{"kind": "ice"})"},
      {"help", "help"},
      {"", ""},
      {"   # a comment", ""},
      {"job", "job: missing command text (usage: job <command text>)"},
      {"ls   ", "ls: missing path (usage: ls <path>)"},
      {"get /etc/os-release", "get: missing arguments (usage: get <remote path> <local path>)"},
      {"put a b c", "put: too many arguments (usage: put <local path> <remote path>)"},
      {"put '' /tmp/x", "put: empty path (usage: put <local path> <remote path>)"},
      {"get '/etc/os-release /tmp/x", "get: unterminated ' quote (usage: get <remote path> <local path>)"},
      {"resize 120", "resize: missing arguments (usage: resize <cols> <rows>)"},
      {"resize 0 30", R"(resize: cols must be a whole number from 1 to 65535, got "0" (usage: resize <cols> <rows>))"},
      {"resize 120 65536", R"(resize: rows must be a whole number from 1 to 65535, got "65536" (usage: resize <cols> <rows>))"},
      {"wait soon", R"(wait: seconds must be a number from 0 to 3600, got "soon" (usage: wait <seconds>))"},
      {"roots /", "roots: takes no arguments (usage: roots)"},
      {"frobnicate /", R"(unknown command "frobnicate" (help lists the commands))"},
      {"JOB true", R"(unknown command "JOB" (help lists the commands))"},
      {"screen", "screen: missing agent (usage: screen <agent> [ice-servers-json])"},
      {"screen h {}", "screen: the ICE servers must be a JSON array (usage: screen <agent> [ice-servers-json])"},
      {"screen h [", "screen: invalid JSON (usage: screen <agent> [ice-servers-json])"},
      {"screen h " + std::string(100, '[') + std::string(100, ']'),
       "screen: invalid JSON: nested deeper than 64 levels (usage: screen <agent> [ice-servers-json])"},
      {"screen-stop", "screen-stop: missing arguments (usage: screen-stop <session id>)"},
      {"screen-stop a b", "screen-stop: too many arguments (usage: screen-stop <session id>)"},
      {"screen-signal s1", "screen-signal: missing signal (usage: screen-signal <session id> <json>)"},
      {"screen-signal s1 [1]", "screen-signal: the signal must be a JSON object (usage: screen-signal <session id> <json>)"},
  };
  for (const Case& c : cases) {
    auto cmd = parseConsoleCommand(c.line);
    std::string parsed;
    if (!cmd) {
      parsed = cmd.error().message();
    } else {
      parsed = cmd->name;
      for (const std::string& arg : cmd->args) parsed += "|" + arg;
      if (cmd->name == "resize") parsed += base::str(" -> ", cmd->cols, "x", cmd->rows);
      if (cmd->name == "wait") parsed += base::str(" -> ", cmd->wait.count(), "ms");
    }
    EXPECT_EQ(parsed, c.parsed) << c.line;
  }
}

// A console on a gateway whose agent session has the agent's real jobs, terminals and files.
class ConsoleTest : public AgentSessionTest {
 protected:
  void SetUp() override {
    console_ = std::make_shared<Console>(ConsoleOptions{std::chrono::seconds(30), [this](const std::string& line) {
                                                          {
                                                            std::lock_guard lock(mu_);
                                                            lines_.push_back(line);
                                                          }
                                                          printed_.notify_all();
                                                        }});
    gateway_ = std::make_unique<Gateway>(GatewayOptions{tmp_.path("gateway"), "127.0.0.1", 0, false, true, console_});
    auto started = gateway_->start();
    ASSERT_TRUE(started) << started.error().message();
    agentId_ = issueIdentity(gateway_->ca(), "build-host-7");
  }
  // The gateway's thread prints through this fixture, so it ends before the fixture's members do.
  void TearDown() override {
    if (gateway_) gateway_->stop();
  }
  // What the console printed since the last call, one line each.
  std::string takeOutput() {
    std::lock_guard lock(mu_);
    std::string text;
    for (std::size_t i = taken_; i < lines_.size(); ++i) text += lines_[i] + "\n";
    taken_ = lines_.size();
    return text;
  }

  // True once the console has printed the line (output may trail the command that caused it).
  bool awaitLine(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return printed_.wait_for(lock, timeout, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

  std::shared_ptr<Console> console_;
  std::mutex mu_;
  std::condition_variable printed_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

std::string fileBytes(const std::string& path) {
  auto bytes = base::readFile(path);
  return bytes ? *bytes : "<" + bytes.error().message() + ">";
}

TEST_F(ConsoleTest, DrivesRealAgentSession) {
  transport::Config cfg = agentConfig(*gateway_, agentId_);
  agent::addHostServices(cfg);
  AgentRun run(cfg);
  ASSERT_TRUE(console_->awaitAgent(30s));
  auto agent = gateway_->awaitAgent(30s);
  ASSERT_TRUE(agent);

  EXPECT_TRUE(console_->execute("job echo hello from a job; echo oops >&2"));
  std::string out = takeOutput();
  EXPECT_NE(out.find("\n| hello from a job\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n! oops\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" exited with code 0\n"), std::string::npos) << out;

  EXPECT_TRUE(console_->execute("term /bin/sh"));
  EXPECT_TRUE(console_->execute("type echo from the $((6*7)) terminal"));
  EXPECT_TRUE(awaitLine("| from the 42 terminal", 30s)) << takeOutput();
  EXPECT_TRUE(console_->execute("stop"));
  out = takeOutput();
  EXPECT_NE(out.find(" exited with code -1\n"), std::string::npos) << out;
  EXPECT_FALSE(console_->execute("type too late"));

  std::string original(200 * 1000, '\0');
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>((i * 7919) >> 5);
  ASSERT_TRUE(base::writeFile(tmp_.path("original"), original, 0600));
  EXPECT_TRUE(console_->execute("put " + tmp_.path("original") + " " + tmp_.path("uploaded")));
  EXPECT_TRUE(console_->execute("get " + tmp_.path("uploaded") + " " + tmp_.path("downloaded")));
  out = takeOutput();
  EXPECT_EQ(fileBytes(tmp_.path("uploaded")), original);
  EXPECT_EQ(fileBytes(tmp_.path("downloaded")), original);
  EXPECT_NE(out.find(": 200000 bytes in "), std::string::npos) << out;

  // A failed download names the remote file and leaves the local one as it was.
  ASSERT_TRUE(base::writeFile(tmp_.path("kept"), "keep me", 0600));
  EXPECT_FALSE(console_->execute("get " + tmp_.path("missing") + " " + tmp_.path("kept")));
  out = takeOutput();
  EXPECT_NE(out.find("error: get \"" + tmp_.path("missing") + "\": open " + tmp_.path("missing")), std::string::npos)
      << out;
  EXPECT_EQ(fileBytes(tmp_.path("kept")), "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 5) << "no partial files";

  // The console takes only the answers to its commands; heartbeats stay with the gateway.
  for (const std::string& frame : agent->receivedFrames()) {
    EXPECT_EQ(field(frame, "type"), "heartbeat") << frame;
  }
  EXPECT_TRUE(agent->awaitFrame({"heartbeat"}, 30s));
}

// The agent's remote-desktop capability as the session hands it requests: every call is recorded, and
// the test speaks for the agent's WebRTC side through emit().
class RecordingRemote final : public transport::RemoteRunner {
 public:
  // offerOnStart: each start is answered at once with an offer and one candidate, as the agent does.
  explicit RecordingRemote(bool offerOnStart = false) : offerOnStart_(offerOnStart) {}

  void start(const base::ContextPtr&, const std::string& sessionId, const std::string& iceServersJson,
             Emit emit) override {
    {
      std::lock_guard lock(mu_);
      emit_ = emit;
    }
    record("start " + sessionId + " " + iceServersJson);
    if (!offerOnStart_) return;
    emit(sessionId, R"({"kind":"offer","sdp":"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"})");
    emit(sessionId, R"({"kind":"ice","candidate":{"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})");
  }
  void signal(const std::string& sessionId, const std::string& signalJson) override {
    record("signal " + sessionId + " " + signalJson);
  }
  void stop(const std::string& sessionId) override { record("stop " + sessionId); }

  // Sends a signalling message as the agent's WebRTC side would.
  void emit(const std::string& sessionId, const std::string& signalJson) {
    Emit emit;
    {
      std::lock_guard lock(mu_);
      emit = emit_;
    }
    ASSERT_TRUE(emit) << "no session was started";
    emit(sessionId, signalJson);
  }
  // The next call not yet returned, in order, or "<none>" at the timeout.
  std::string nextCall(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [this] { return !calls_.empty(); })) return "<none>";
    std::string call = std::move(calls_.front());
    calls_.pop_front();
    return call;
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }

  const bool offerOnStart_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> calls_;
  Emit emit_;
};

TEST_F(ConsoleTest, ScreenShowsTheOfferAndStopsTheSession) {
  transport::Config cfg = agentConfig(*gateway_, agentId_);
  auto remote = std::make_shared<RecordingRemote>(true);
  cfg.remote = remote;
  AgentRun run(cfg);
  ASSERT_TRUE(console_->awaitAgent(30s));

  EXPECT_FALSE(console_->execute("screen build-host-8"));
  EXPECT_NE(takeOutput().find(R"(error: screen: no agent named "build-host-8" is connected)"), std::string::npos);

  ASSERT_TRUE(console_->execute(R"(screen build-host-7 [{"urls":["stun:127.0.0.1:3478"]}])"));
  const std::string start = remote->nextCall();
  ASSERT_EQ(start.rfind("start screen-", 0), 0u) << start;
  const std::string id = start.substr(6, start.find(' ', 6) - 6);
  EXPECT_EQ(start.substr(6 + id.size() + 1), R"([{"urls":["stun:127.0.0.1:3478"]}])");
  EXPECT_TRUE(awaitLine("screen " + id + " offer: 87 bytes, m=video 9 UDP/TLS/RTP/SAVPF 96, "
                        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", 30s)) << takeOutput();
  EXPECT_TRUE(awaitLine("screen " + id + " candidate: candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", 30s))
      << takeOutput();

  // Signals reach the agent for the console's session and for one it does not know (a page's).
  EXPECT_TRUE(console_->execute("screen-signal " + id + R"( {"kind":"answer","sdp":"v=0\r\n"})"));
  EXPECT_EQ(remote->nextCall(), "signal " + id + R"( {"kind":"answer","sdp":"v=0\r\n"})");
  EXPECT_TRUE(console_->execute(R"(screen-signal elsewhere {"kind":"ice"})"));
  EXPECT_EQ(remote->nextCall(), R"(signal elsewhere {"kind":"ice"})");

  EXPECT_TRUE(console_->execute("screen-stop " + id));
  EXPECT_EQ(remote->nextCall(), "stop " + id);
  // A candidate that comes after the stop is the gateway's to log, not the console's to print.
  remote->emit(id, R"({"kind":"ice","candidate":{"candidate":"candidate:late"}})");
  auto agent = gateway_->awaitAgent(30s);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->awaitFrame({"signal"}, 30s));
  EXPECT_EQ(takeOutput().find("candidate:late"), std::string::npos);
}

TEST_F(ConsoleTest, ScreenWithoutAnOfferFailsAndStopsWhatItStarted) {
  auto console = std::make_shared<Console>(ConsoleOptions{std::chrono::milliseconds(500), [](const std::string&) {}});
  Gateway gateway(GatewayOptions{tmp_.path("quiet"), "127.0.0.1", 0, false, false, console});
  ASSERT_TRUE(gateway.start());
  transport::Config cfg = agentConfig(gateway, issueIdentity(gateway.ca(), "build-host-7"));
  auto remote = std::make_shared<RecordingRemote>(false);
  cfg.remote = remote;
  AgentRun run(cfg);
  ASSERT_TRUE(console->awaitAgent(30s));
  EXPECT_FALSE(console->execute("screen build-host-7"));
  const std::string start = remote->nextCall();
  ASSERT_EQ(start.rfind("start screen-", 0), 0u) << start;
  EXPECT_EQ(remote->nextCall(), "stop " + start.substr(6, start.find(' ', 6) - 6));
}

TEST_F(GatewayTest, EnrollmentRecordsTheDeviceForItsCertificate) {
  TestCsr csr = makeCsr("build-host-7");
  Reply ok = request(gateway_->caPem(), enrollUrl(), "POST", enrollBody(newToken(), csr.pem));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto answer = base::Json::parse(ok.body);
  // A broken line, as a crash in the middle of a write would leave, is skipped.
  std::ofstream(tmp_.path("devices"), std::ios::app) << "{\"fingerprint\":\n";

  DeviceRegistry devices(tmp_.path());
  auto found = devices.lookup(answer["certificate"].get<std::string>());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->deviceId, answer["device_id"]);
  EXPECT_EQ(found->hostname, "build-host-7");
  EXPECT_FALSE(devices.lookup(gateway_->caPem())) << "a certificate that was not enrolled";
  EXPECT_FALSE(devices.lookup("not PEM"));
}

// A registry that has read the file once reads only what comes after: it must still see every later
// record, whoever writes it, a line whose end was not yet written, and a file replaced by a shorter one.
TEST(DeviceRegistry, SeesEachLaterRecordAndAReplacedFile) {
  TempDir tmp;
  auto ca = CertAuthority::load(tmp.path("ca"));
  ASSERT_TRUE(ca) << ca.error().message();
  const std::string one = issueIdentity(*ca, "one").certPem, two = issueIdentity(*ca, "two").certPem,
                    three = issueIdentity(*ca, "three").certPem;
  DeviceRegistry reader(tmp.path()), writer(tmp.path());
  auto idOf = [&](const std::string& cert) {
    auto found = reader.lookup(cert);
    return found ? found->deviceId : std::string("<none>");
  };
  EXPECT_EQ(idOf(one), "<none>") << "no file yet";
  ASSERT_TRUE(writer.record(one, "dev-1", "host"));
  EXPECT_EQ(idOf(one), "dev-1");
  ASSERT_TRUE(reader.record(two, "dev-2", "host"));
  ASSERT_TRUE(writer.record(one, "dev-1b", "host"));
  EXPECT_EQ(idOf(two), "dev-2");
  EXPECT_EQ(idOf(one), "dev-1b") << "the latest record wins";

  const std::string line =
      base::dumpJson(base::Json{{"fingerprint", certFingerprint(three)}, {"deviceId", "dev-3"}, {"hostname", "h"}});
  const std::size_t half = line.size() / 2;
  std::ofstream(tmp.path("devices"), std::ios::app) << line.substr(0, half) << std::flush;
  EXPECT_EQ(idOf(three), "<none>");
  std::ofstream(tmp.path("devices"), std::ios::app) << line.substr(half) << "\n" << std::flush;
  EXPECT_EQ(idOf(three), "dev-3") << "the line is read whole once its end is there";

  const std::string replaced =
      base::dumpJson(base::Json{{"fingerprint", certFingerprint(two)}, {"deviceId", "dev-2x"}}) + "\n";
  ASSERT_TRUE(base::writeFile(tmp.path("devices"), replaced, 0600));
  EXPECT_EQ(idOf(two), "dev-2x");
  EXPECT_EQ(idOf(one), "<none>");
  EXPECT_EQ(idOf(three), "<none>");
}

// A viewer page as the gateway sees it: a WebSocket to /viewer/ws, its messages as JSON.
class PageClient {
 public:
  // origin: the Origin header a browser would send; empty sends none.
  PageClient(std::uint16_t port, const std::string& caPem, const std::string& origin = "")
      : tls_(net::ssl::context::tls_client), ws_(io_, tls_) {
    tls_.add_certificate_authority(net::buffer(caPem));
    tls_.set_verify_mode(net::ssl::verify_peer);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    if (!ec) ws_.next_layer().handshake(net::ssl::stream_base::client, ec);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    // Asynchronous, because the blocking handshake of this Boost leaves a refusal's status out.
    websocket::response_type res;
    if (!ec) {
      ws_.async_handshake(res, "127.0.0.1:" + std::to_string(port), "/viewer/ws",
                          [&ec](beast::error_code e) { ec = e; });
      io_.run_for(30s);
      io_.restart();
    }
    upgradeStatus_ = res.result_int();
    if (ec) {
      closed_ = CloseStatus{0, ec.message()};
      return;
    }
    read();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PageClient() {
    drop();
    if (thread_.joinable()) thread_.join();
  }
  unsigned upgradeStatus() const { return upgradeStatus_; }

  void send(std::string message) {
    net::post(io_, [this, m = std::move(message)]() mutable {
      outgoing_.push_back(std::move(m));
      if (outgoing_.size() == 1) writeNext();
    });
  }
  // The next message of that type (others are skipped), or nothing at the timeout or once closed.
  std::optional<base::Json> next(const std::string& type, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!messages_.empty()) {
        base::Json m = std::move(messages_.front());
        messages_.pop_front();
        if (m.is_object() && m.value("type", "") == type) return m;
      }
      if (closed_) return std::nullopt;
      if (!changed_.wait_until(lock, deadline, [this] { return !messages_.empty() || closed_.has_value(); })) {
        return std::nullopt;
      }
    }
  }
  std::optional<CloseStatus> awaitClosed(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [this] { return closed_.has_value(); });
    return closed_;
  }
  // Gone without a close frame, as a crashed browser.
  void drop() {
    net::post(io_, [this] { beast::get_lowest_layer(ws_).close(); });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        const auto& reason = ws_.reason();
        closed_ = CloseStatus{reason.code, std::string(reason.reason.data(), reason.reason.size())};
        changed_.notify_all();
        return;
      }
      messages_.push_back(base::Json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false));
      buffer_.clear();
      changed_.notify_all();
      read();
    });
  }
  void writeNext() {
    ws_.async_write(net::buffer(outgoing_.front()), [this](beast::error_code ec, std::size_t) {
      outgoing_.pop_front();
      if (!ec && !outgoing_.empty()) writeNext();
    });
  }

  net::io_context io_;
  net::ssl::context tls_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outgoing_;  // io thread only
  unsigned upgradeStatus_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<base::Json> messages_;
  std::optional<CloseStatus> closed_;
  std::thread thread_;
};

constexpr const char* kViewerToken = "viewer-token-0123456789";

std::string hello(const std::string& token = kViewerToken) {
  return base::dumpJson(base::Json{{"type", "hello"}, {"token", token}});
}

// A gateway with the viewer's hub, its page in a folder of its own, and an agent that enrolled
// through it with a remote-desktop capability that records what it is asked.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"viewer.html", "viewer.js", "viewer.css"}) {
      ASSERT_TRUE(base::writeFile(tmp_.path(name), std::string("contents of ") + name, 0644));
    }
    hub_ = std::make_shared<ViewerHub>(ViewerOptions{kViewerToken, tmp_.path(), tmp_.path("gateway")});
    GatewayOptions options{tmp_.path("gateway"), "127.0.0.1", 0};
    options.viewer = hub_;
    gateway_ = std::make_unique<Gateway>(options);
    ASSERT_TRUE(gateway_->start());
  }
  void TearDown() override {
    run_.reset();
    if (gateway_) gateway_->stop();
  }
  // Enrolls like the agent and starts its session; the device id it was given.
  std::string startAgent() {
    auto made = enroll::generateKeyAndCSR("build-host-7");
    Reply enrolled = request(gateway_->caPem(), gateway_->url() + "/agent/enroll", "POST",
                             enrollBody(gateway_->tokens().create().value(), made->csrPEM));
    auto answer = base::Json::parse(enrolled.body, nullptr, false);
    if (enrolled.status != 200 || !answer.is_object()) {
      ADD_FAILURE() << "enroll: " << enrolled.status << " " << enrolled.body;
      return "";
    }
    transport::Config cfg = agentConfig(*gateway_, ClientIdentity{answer["certificate"], made->keyPEM});
    cfg.remote = remote_;
    // The first heartbeat goes out at once, before the page may look: it names the same host as the
    // enrollment did, so the page sees one name whenever it opens.
    cfg.collect = []() -> base::Result<inventory::Metrics> {
      inventory::Metrics m;
      m.hostname = "build-host-7";
      return m;
    };
    run_ = std::make_unique<AgentRun>(cfg);
    // The hub hears of an agent before the gateway hands it out here.
    EXPECT_TRUE(gateway_->awaitAgent(30s));
    return answer["device_id"];
  }
  std::unique_ptr<PageClient> openPage() {
    auto page = std::make_unique<PageClient>(gateway_->port(), gateway_->caPem());
    page->send(hello());
    return page;
  }
  // Opens a page and starts a session on the first listed agent; the session id.
  std::string startSession(PageClient& page, const std::string& iceServers = "[]") {
    auto agents = page.next("agents");
    if (!agents || (*agents)["agents"].empty()) {
      ADD_FAILURE() << "no agent listed";
      return "";
    }
    page.send(R"({"type":"start","agent":")" + (*agents)["agents"][0]["key"].get<std::string>() +
              R"(","iceServers":)" + iceServers + "}");
    auto started = page.next("started");
    if (!started) {
      ADD_FAILURE() << "no started";
      return "";
    }
    return (*started)["sessionId"];
  }

  TempDir tmp_;
  std::shared_ptr<ViewerHub> hub_;
  std::unique_ptr<Gateway> gateway_;
  std::shared_ptr<RecordingRemote> remote_ = std::make_shared<RecordingRemote>();
  std::unique_ptr<AgentRun> run_;
};

TEST_F(ViewerTest, ServesThePageWithItsHeaders) {
  struct Case {
    const char* method;
    const char* target;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/viewer", 200, "contents of viewer.html"},
      {"GET", "/viewer?x=1", 200, "contents of viewer.html"},
      {"GET", "/viewer/viewer.js", 200, "contents of viewer.js"},
      {"GET", "/viewer/viewer.css", 200, "contents of viewer.css"},
      {"GET", "/viewer/../ca.key", 404, R"({"error":"not_found"})"},
      {"GET", "/viewer/gateway/ca.key", 404, R"({"error":"not_found"})"},
      {"POST", "/viewer", 405, R"({"error":"method_not_allowed"})"},
      {"GET", "/viewer/ws", 404, R"({"error":"not_found"})"},
  };
  for (const Case& c : cases) {
    Reply reply = request(gateway_->caPem(), gateway_->url() + c.target, c.method);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  Reply page = request(gateway_->caPem(), gateway_->viewerUrl(), "GET");
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  // The enrollment service is still there beside the page.
  EXPECT_EQ(errorCode(request(gateway_->caPem(), gateway_->url() + "/agent/enroll", "POST", "{}")), "bad_request");
}

TEST_F(ViewerTest, APageWithoutTheTokenGetsNothing) {
  startAgent();
  const std::string cases[] = {
      hello("viewer-token-0123456788"),
      hello(""),
      R"({"type":"start","agent":"a1"})",
      "not JSON",
  };
  for (const std::string& first : cases) {
    PageClient page(gateway_->port(), gateway_->caPem());
    page.send(first);
    auto error = page.next("error");
    ASSERT_TRUE(error) << first;
    EXPECT_EQ((*error)["error"], "wrong viewer token: open the address that kelto-devgw printed") << first;
    auto closed = page.awaitClosed();
    ASSERT_TRUE(closed) << first;
    EXPECT_EQ(closed->code, 1008) << first;
    EXPECT_FALSE(page.next("agents", 0ms)) << first;
  }
  EXPECT_EQ(remote_->nextCall(100ms), "<none>");
  // A browser page of another origin is turned away before the upgrade, token or not.
  PageClient foreign(gateway_->port(), gateway_->caPem(), "https://example.com");
  EXPECT_EQ(foreign.upgradeStatus(), 403u);
  PageClient same(gateway_->port(), gateway_->caPem(), "https://127.0.0.1:" + std::to_string(gateway_->port()));
  same.send(hello());
  EXPECT_TRUE(same.next("agents"));
}

TEST_F(ViewerTest, RelaysASessionBetweenThePageAndTheAgent) {
  const std::string deviceId = startAgent();
  auto page = openPage();
  auto agents = page->next("agents");
  ASSERT_TRUE(agents && (*agents)["agents"].size() == 1) << (agents ? agents->dump() : "none");
  const base::Json& agent = (*agents)["agents"][0];
  EXPECT_EQ(agent["hostname"], "build-host-7");
  EXPECT_EQ(agent["deviceId"], deviceId);
  EXPECT_EQ(agent["commonName"], "build-host-7");
  EXPECT_GT(agent["connectedAt"].get<std::int64_t>(), 0);

  page->send(R"({"type":"start","agent":")" + agent["key"].get<std::string>() +
             R"(","iceServers":[{"urls":["stun:127.0.0.1:3478"]}]})");
  auto started = page->next("started");
  ASSERT_TRUE(started);
  const std::string id = (*started)["sessionId"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(remote_->nextCall(), "start " + id + R"( [{"urls":["stun:127.0.0.1:3478"]}])");

  remote_->emit(id, R"({"kind":"offer","sdp":"v=0\r\n"})");
  auto offer = page->next("signal");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["sessionId"], id);
  EXPECT_EQ((*offer)["signal"].dump(), R"({"kind":"offer","sdp":"v=0\r\n"})");

  page->send(R"({"type":"signal","sessionId":")" + id + R"(","signal":{"kind":"answer","sdp":"v=0\r\n"}})");
  EXPECT_EQ(remote_->nextCall(), "signal " + id + R"( {"kind":"answer","sdp":"v=0\r\n"})");

  // The same id again: the agent replaces its session.
  page->send(R"({"type":"start","sessionId":")" + id + R"("})");
  EXPECT_EQ(remote_->nextCall(), "start " + id + " []");
  auto restarted = page->next("started");
  ASSERT_TRUE(restarted);
  EXPECT_EQ((*restarted)["restarted"], true);

  page->send(R"({"type":"start","agent":")" + agent["key"].get<std::string>() + R"("})");
  auto second = page->next("started");
  ASSERT_TRUE(second);
  const std::string other = (*second)["sessionId"];
  EXPECT_EQ(remote_->nextCall(), "start " + other + " []");

  page->send(R"({"type":"stop","sessionId":")" + id + R"("})");
  EXPECT_EQ(remote_->nextCall(), "stop " + id);
  auto stopped = page->next("stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["reason"], "stopped by the viewer");
  EXPECT_EQ(hub_->sessionCount(), 1u);
  // What the agent still says about the stopped session is not relayed: the next signal the page
  // sees is the live session's.
  remote_->emit(id, R"({"kind":"ice","candidate":{"candidate":"late"}})");
  remote_->emit(other, R"({"kind":"offer","sdp":"v=0\r\n"})");
  auto next = page->next("signal");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["sessionId"], other);
}

TEST_F(ViewerTest, APageMayActOnlyOnItsOwnSessionsAndWithinItsLimits) {
  startAgent();
  auto owner = openPage();
  const std::string id = startSession(*owner);
  ASSERT_EQ(remote_->nextCall(), "start " + id + " []");

  auto other = openPage();
  ASSERT_TRUE(other->next("agents"));
  struct Case {
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"signal","sessionId":")" + id + R"(","signal":{"kind":"ice"}})",
       R"(signal: no session ")" + id + R"(" of this page)"},
      {R"({"type":"stop","sessionId":")" + id + R"("})", R"(stop: no session ")" + id + R"(" of this page)"},
      {R"({"type":"start","sessionId":")" + id + R"("})", R"(start: no session ")" + id + R"(" of this page)"},
      {R"({"type":"start","agent":"a9"})", R"(start: no agent "a9" is connected)"},
      {R"({"type":"start","agent":"a1","iceServers":{}})", "start: iceServers must be an array"},
      {R"({"type":"dance"})", R"(unknown message type "dance")"},
      {"[1,2]", "read message: not a JSON object"},
      {std::string(100, '[') + std::string(100, ']'), "read message: invalid JSON: nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    other->send(c.message);
    auto error = other->next("error");
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ((*error)["error"], c.error) << c.message;
  }
  const Case ownerCases[] = {
      {R"({"type":"signal","sessionId":")" + id + R"(","signal":"not an object"})", "signal: signal must be an object"},
      {R"({"type":"signal","sessionId":")" + id + R"(","signal":{"sdp":")" + std::string(70000, 'v') + R"("}})",
       "signal: larger than 65536 bytes"},
  };
  for (const Case& c : ownerCases) {
    owner->send(c.message);
    auto error = owner->next("error");
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ((*error)["error"], c.error);
  }
  // Nothing of the above reached the agent: the owner's next signal is its next call.
  owner->send(R"({"type":"signal","sessionId":")" + id + R"(","signal":{"kind":"ice"}})");
  EXPECT_EQ(remote_->nextCall(), "signal " + id + R"( {"kind":"ice"})");

  // The other page fills its own quota: the owner's session does not count against it.
  for (std::size_t i = 0; i < hub_->options().maxSessionsPerPage; ++i) {
    other->send(R"({"type":"start","agent":"a1"})");
    ASSERT_TRUE(other->next("started"));
    ASSERT_EQ(remote_->nextCall().rfind("start ", 0), 0u);
  }
  other->send(R"({"type":"start","agent":"a1"})");
  auto error = other->next("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["error"], "start: this page runs 4 sessions already, the most it may");
  EXPECT_EQ(hub_->sessionCount(), 5u);
}

TEST_F(ViewerTest, APageThatGoesAwayHasItsSessionsStopped) {
  startAgent();
  struct Case {
    const char* name;
    std::function<void(PageClient&)> leave;
    int closeCode;  // what the page saw; 0: no close frame
  };
  const Case cases[] = {
      {"connection dropped", [](PageClient& p) { p.drop(); }, 0},
      {"message over the limit", [](PageClient& p) { p.send(std::string((1 << 20) + 1, ' ')); }, 1009},
  };
  for (const Case& c : cases) {
    auto page = openPage();
    const std::string first = startSession(*page);
    page->send(R"({"type":"start","agent":"a1"})");
    auto second = page->next("started");
    ASSERT_TRUE(second) << c.name;
    std::set<std::string> started{remote_->nextCall(), remote_->nextCall()};
    EXPECT_EQ(started, (std::set<std::string>{"start " + first + " []", "start " + (*second)["sessionId"].get<std::string>() + " []"}))
        << c.name;
    c.leave(*page);
    std::set<std::string> stopped{remote_->nextCall(), remote_->nextCall()};
    EXPECT_EQ(stopped, (std::set<std::string>{"stop " + first, "stop " + (*second)["sessionId"].get<std::string>()}))
        << c.name;
    if (c.closeCode != 0) {
      auto closed = page->awaitClosed();
      ASSERT_TRUE(closed) << c.name;
      EXPECT_EQ(closed->code, c.closeCode) << c.name;
    }
    EXPECT_EQ(hub_->sessionCount(), 0u) << c.name;
  }
  EXPECT_EQ(hub_->pageCount(), 0u);
}

TEST_F(ViewerTest, AnAgentThatLeavesEndsItsSessions) {
  startAgent();
  auto page = openPage();
  const std::string id = startSession(*page);
  ASSERT_EQ(remote_->nextCall(), "start " + id + " []");
  run_->stop();
  auto stopped = page->next("stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["sessionId"], id);
  EXPECT_EQ((*stopped)["reason"], "agent build-host-7 disconnected");
  // The agent stays listed for a while, as disconnected.
  auto agents = page->next("agents");
  ASSERT_TRUE(agents);
  ASSERT_EQ((*agents)["agents"].size(), 1u) << agents->dump();
  EXPECT_EQ((*agents)["agents"][0]["connected"], false);
  EXPECT_GT((*agents)["agents"][0]["disconnectedAt"].get<std::int64_t>(), 0);
  page->send(R"({"type":"signal","sessionId":")" + id + R"(","signal":{}})");
  EXPECT_TRUE(page->next("error"));
}

}  // namespace
}  // namespace kelto::devgw
