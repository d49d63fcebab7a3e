#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/quote.h"

namespace kelto::http {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The multi handle that a cancellation wakes up; detached under the lock before it is destroyed so a
// late cancellation never touches a freed handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

struct BodySink {
  std::string* body;
  std::size_t limit;  // zero: none
  bool overflowed = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->limit != 0 && n > sink->limit - std::min(sink->limit, sink->body->size())) {
    // Any count other than n makes curl end the transfer.
    sink->overflowed = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// Runs one prepared easy handle to its end, or until ctx ends.
base::Result<void> run(const base::ContextPtr& ctx, CURL* easy, const char* method, const std::string& url,
                       const char* errbuf) {
  auto waker = std::make_shared<Waker>();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return base::fail(std::string(method) + " " + base::quote(url) + ": out of memory");
  waker->multi = multi;
  curl_multi_add_handle(multi, easy);
  base::Registration reg = ctx->onDone([waker] { waker->wake(); });

  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done && !ctx->cancelled()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (!done) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  reg.release();
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);

  if (!done) return base::fail(*ctx->err());
  if (result != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return base::fail(std::string(method) + " " + base::quote(url) + ": " + reason);
  }
  return {};
}

// Reads the answer's body into response through a sink that enforces the options' limit.
base::Result<void> runReadingBody(const base::ContextPtr& ctx, CURL* easy, const char* method,
                                  const std::string& url, const char* errbuf, const ClientOptions& options,
                                  Response& response) {
  BodySink sink{&response.body, options.maxBodyBytes};
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  auto r = run(ctx, easy, method, url, errbuf);
  if (sink.overflowed) {
    response.body.clear();
    response.body.shrink_to_fit();
    return base::fail(std::string(method) + " " + base::quote(url) + ": response body exceeds " +
                      std::to_string(options.maxBodyBytes) + " bytes");
  }
  return r;
}

std::unique_ptr<CURL, EasyDeleter> prepare(const ClientOptions& options, const std::string& url, char* errbuf) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return easy;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (options.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
  }
  if (options.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count() * 1000));
  }
  if (!options.caPem.empty()) {
    curl_blob blob{const_cast<char*>(options.caPem.data()), options.caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  return easy;
}

}  // namespace

base::Result<Response> Client::post(const base::ContextPtr& ctx, const std::string& url,
                                    const std::string& contentType, std::string_view body) const {
  char errbuf[CURL_ERROR_SIZE] = {};
  auto easy = prepare(options_, url, errbuf);
  if (!easy) return base::fail("Post " + base::quote(url) + ": out of memory");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str()));
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  Response response;
  if (auto r = runReadingBody(ctx, easy.get(), "Post", url, errbuf, options_, response); !r) {
    return base::fail(r.error());
  }
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

base::Result<Response> Client::get(const base::ContextPtr& ctx, const std::string& url) const {
  char errbuf[CURL_ERROR_SIZE] = {};
  auto easy = prepare(options_, url, errbuf);
  if (!easy) return base::fail("Get " + base::quote(url) + ": out of memory");
  curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);

  Response response;
  if (auto r = runReadingBody(ctx, easy.get(), "Get", url, errbuf, options_, response); !r) {
    return base::fail(r.error());
  }
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace kelto::http
