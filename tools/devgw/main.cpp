// kelto-devgw: the development gateway's command line: "token" mints an enrollment token, "serve"
// runs the gateway, logging what each agent sends, until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "devgw/gateway.h"

namespace {

using kelto::base::str;
namespace log = kelto::base::log;

constexpr const char* kUsage =
    "usage: kelto-devgw token [-data DIR]\n"
    "       kelto-devgw serve [-data DIR] [-listen 127.0.0.1:0]\n";

int runToken(const std::vector<std::string>& args) {
  std::string dataDir = "./devgw-data";
  kelto::base::FlagSet flags("kelto-devgw token");
  flags.stringFlag("data", &dataDir, "data directory of the gateway (CA, tokens)");
  flags.parseOrExit(args);
  kelto::devgw::TokenStore store(dataDir);
  auto token = store.create();
  if (!token) {
    log::print("kelto-devgw: create token: " + token.error().message());
    return 1;
  }
  std::printf("%s\n", token->c_str());
  return 0;
}

// "host:port", with an IPv6 host in brackets.
bool splitListen(const std::string& listen, std::string* host, std::uint16_t* port) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  *host = listen.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  std::int64_t value = 0;
  if (host->empty() || !kelto::base::parseInt64(listen.substr(colon + 1), &value) || value < 0 || value > 65535) {
    return false;
  }
  *port = static_cast<std::uint16_t>(value);
  return true;
}

int runServe(const std::vector<std::string>& args) {
  kelto::devgw::GatewayOptions options;
  options.logFrames = true;
  options.keepAgents = false;
  std::string listen = "127.0.0.1:0";
  kelto::base::FlagSet flags("kelto-devgw serve");
  flags.stringFlag("data", &options.dataDir, "data directory of the gateway (CA, tokens)");
  flags.stringFlag("listen", &listen, "address and port to listen on");
  flags.parseOrExit(args);
  if (!splitListen(listen, &options.host, &options.port)) {
    std::fprintf(stderr, "kelto-devgw: bad -listen %s: want host:port\n", listen.c_str());
    return 2;
  }

  // Blocked before the server thread starts, so it inherits the mask and sigwait alone takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  kelto::devgw::Gateway gateway(options);
  if (auto r = gateway.start(); !r) {
    log::print("kelto-devgw: " + r.error().message());
    return 1;
  }
  std::printf("kelto-devgw: listening on %s (CA in %s/ca.crt)\n", gateway.url().c_str(), options.dataDir.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  log::print(str("kelto-devgw: signal ", signal, ", stopping"));
  gateway.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "token") return runToken(args);
  if (command == "serve") return runServe(args);
  if (command == "-h" || command == "-help" || command == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "kelto-devgw: unknown command %s\n%s", command.c_str(), kUsage);
  return 2;
}
