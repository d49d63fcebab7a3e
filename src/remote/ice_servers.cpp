#include <nlohmann/json.hpp>

#include "remote/webrtc_peer.h"

namespace kelto::remote {

std::vector<IceServer> parseIceServers(std::string_view json) {
  std::vector<IceServer> servers;
  auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_array()) return servers;
  for (const auto& entry : value) {
    if (!entry.is_object()) continue;
    IceServer server;
    if (auto urls = entry.find("urls"); urls != entry.end()) {
      // A single text is what browsers accept too.
      if (urls->is_string()) server.urls.push_back(urls->get<std::string>());
      if (urls->is_array()) {
        for (const auto& u : *urls) {
          if (u.is_string()) server.urls.push_back(u.get<std::string>());
        }
      }
    }
    if (auto u = entry.find("username"); u != entry.end() && u->is_string()) server.username = u->get<std::string>();
    if (auto c = entry.find("credential"); c != entry.end() && c->is_string()) server.credential = c->get<std::string>();
    servers.push_back(std::move(server));
  }
  return servers;
}

}  // namespace kelto::remote
