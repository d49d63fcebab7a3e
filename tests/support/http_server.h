// A plain HTTP/1.1 server on 127.0.0.1 for tests: each path answers from a table that the test may
// change while it runs; unknown paths get 404. One connection at a time, on its own thread.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace kelto::testing {

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string location;  // a Location header, for redirects
};

class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, Reply> routes = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void set(const std::string& path, Reply reply);
  std::string url(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::testing
