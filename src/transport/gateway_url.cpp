#include "transport/gateway_url.h"

#include <algorithm>
#include <cctype>

#include "base/quote.h"

namespace kelto::transport {

namespace {

const char* defaultPort(bool tls) { return tls ? "443" : "80"; }

bool hasScheme(const std::string& url, std::string_view scheme) {
  return url.size() >= scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char want, char c) { return want == std::tolower(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string GatewayUrl::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == defaultPort(tls) ? h : h + ":" + port;
}

base::Result<GatewayUrl> parseGatewayUrl(const std::string& url) {
  GatewayUrl out;
  size_t schemeEnd;
  if (hasScheme(url, "wss://")) {
    schemeEnd = 6;
  } else if (hasScheme(url, "ws://")) {
    out.tls = false;
    schemeEnd = 5;
  } else {
    return base::fail("parse gateway URL " + base::quote(url) + ": scheme must be wss or ws");
  }
  std::string rest = url.substr(schemeEnd);
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (out.target[0] == '?') out.target.insert(0, "/");
  if (authority.find('@') != std::string::npos) {
    return base::fail("parse gateway URL " + base::quote(url) + ": user information is not allowed");
  }
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return base::fail("parse gateway URL " + base::quote(url) + ": unclosed [");
    out.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    out.port = after.empty() ? defaultPort(out.tls) : after.substr(1);
    if (!after.empty() && after[0] != ':') return base::fail("parse gateway URL " + base::quote(url) + ": bad port");
  } else {
    size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    out.port = colon == std::string::npos ? defaultPort(out.tls) : authority.substr(colon + 1);
  }
  if (out.host.empty()) return base::fail("parse gateway URL " + base::quote(url) + ": no host");
  if (out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos) {
    return base::fail("parse gateway URL " + base::quote(url) + ": bad port");
  }
  return out;
}

}  // namespace kelto::transport
