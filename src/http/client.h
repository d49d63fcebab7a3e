// HTTP(S) client on libcurl: one request at a time per call, bound to a Context so a stop ends it at
// once.
//
// THREAD-SAFETY: a Client holds only its options; any number of threads may use one at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelto::http {

struct ClientOptions {
  // Empty: trust the system's roots and take a proxy from the environment. Otherwise trust exactly
  // the certificates in this PEM text and connect directly.
  std::string caPem;
  long maxRedirects = 0;
  // The whole exchange, zero for no limit beyond the context.
  std::chrono::seconds timeout{0};
  // The most body bytes a request reads before it fails (`<Method> "<url>": response body exceeds <n>
  // bytes`), so a server cannot make the caller hold an endless answer in memory; zero for no limit.
  std::size_t maxBodyBytes = 0;
};

struct Response {
  long status = 0;
  std::string body;
};

class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(std::move(options)) {}

  // Sends a POST and reads the whole answer. Transport failures read `Post "<url>": <reason>`; a
  // cancelled context gives its own error.
  base::Result<Response> post(const base::ContextPtr& ctx, const std::string& url,
                              const std::string& contentType, std::string_view body) const;

  // Sends a GET and reads the whole body, whatever the status (the caller judges it). Redirects are
  // followed up to maxRedirects; the status is that of the last answer. Transport failures read
  // `Get "<url>": <reason>`.
  base::Result<Response> get(const base::ContextPtr& ctx, const std::string& url) const;

 private:
  ClientOptions options_;
};

}  // namespace kelto::http
