#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "devgw/cert_authority.h"
#include "devgw/gateway.h"
#include "devgw/token_store.h"

namespace kelto::devgw {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "devgw_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }

 private:
  std::string path_;
};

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

}  // namespace
}  // namespace kelto::devgw
