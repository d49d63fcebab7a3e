#include "http_server.h"

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace kelto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct HttpServer::Impl {
  std::mutex mu;
  std::map<std::string, Reply> routes;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::atomic<bool> stopping{false};
  std::jthread thread;

  void serve() {
    while (!stopping) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || stopping) continue;
      answer(socket);
    }
  }

  void answer(tcp::socket& socket) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::read(socket, buffer, request, ec);
    if (ec) return;
    Reply reply{404, "not found", ""};
    {
      std::lock_guard lock(mu);
      if (auto it = routes.find(std::string(request.target())); it != routes.end()) reply = it->second;
    }
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), request.version()};
    if (!reply.location.empty()) response.set(bhttp::field::location, reply.location);
    response.body() = std::move(reply.body);
    response.keep_alive(false);
    response.prepare_payload();
    bhttp::write(socket, response, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

HttpServer::HttpServer(std::map<std::string, Reply> routes) : impl_(std::make_unique<Impl>()) {
  impl_->routes = std::move(routes);
  impl_->thread = std::jthread([impl = impl_.get()] { impl->serve(); });
}

HttpServer::~HttpServer() {
  impl_->stopping = true;
  // Wakes the blocking accept so the thread sees the flag.
  boost::system::error_code ec;
  tcp::socket poke(impl_->io);
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
}

void HttpServer::set(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(reply);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + path;
}

}  // namespace kelto::testing
