// kelto-devgw: the development gateway's command line: "token" mints an enrollment token, "serve"
// runs the gateway, logging what each agent sends, until SIGINT or SIGTERM, with an operator console
// on standard input and in a script, the remote-desktop viewer's page behind a viewer token, and
// optionally the fleet API on a Unix socket for programs that drive many agents.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "devgw/console.h"
#include "devgw/console_command.h"
#include "devgw/fleet_api.h"
#include "devgw/gateway.h"
#include "devgw/observer_chain.h"
#include "devgw/openssl_util.h"
#include "devgw/stdin_lines.h"
#include "devgw/viewer_hub.h"

namespace {

using kelto::base::str;
namespace log = kelto::base::log;

constexpr const char* kUsage =
    "usage: kelto-devgw token [-data DIR]\n"
    "       kelto-devgw serve [-data DIR] [-listen 127.0.0.1:0] [-script FILE] [-web DIR] [-viewer-token TOKEN]\n"
    "                         [-fleet-socket PATH]\n";

#ifndef KELTO_DEVGW_WEB_DIR
#define KELTO_DEVGW_WEB_DIR "web"
#endif

// A token long enough not to be guessed, in characters that need no escaping in the page's address.
constexpr std::size_t kMinViewerToken = 16;
bool validViewerToken(const std::string& token) {
  if (token.size() < kMinViewerToken) return false;
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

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

// The script's lines, each checked, so a typo is reported before the gateway starts rather than
// after an agent has connected.
bool loadScript(const std::string& path, std::vector<std::string>* lines) {
  auto text = kelto::base::readFile(path);
  if (!text) {
    std::fprintf(stderr, "kelto-devgw: read script: %s\n", text.error().message().c_str());
    return false;
  }
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    lines->push_back(text->substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (auto cmd = kelto::devgw::parseConsoleCommand((*lines)[i]); !cmd) {
      std::fprintf(stderr, "kelto-devgw: script %s line %zu: %s\n", path.c_str(), i + 1,
                   cmd.error().message().c_str());
      return false;
    }
  }
  return true;
}

int runServe(const std::vector<std::string>& args) {
  kelto::devgw::GatewayOptions options;
  options.logFrames = true;
  options.keepAgents = false;
  std::string listen = "127.0.0.1:0";
  std::string scriptPath;
  std::string fleetSocket;
  kelto::devgw::ViewerOptions viewer;
  viewer.webDir = KELTO_DEVGW_WEB_DIR;
  if (const char* token = std::getenv("KELTO_VIEWER_TOKEN")) viewer.token = token;
  kelto::base::FlagSet flags("kelto-devgw serve");
  flags.stringFlag("data", &options.dataDir, "data directory of the gateway (CA, tokens)");
  flags.stringFlag("listen", &listen, "address and port to listen on");
  flags.stringFlag("script", &scriptPath, "console commands to run, one per line, once an agent is connected");
  flags.stringFlag("web", &viewer.webDir, "folder of the viewer's page (viewer.html, viewer.js, viewer.css)");
  flags.stringFlag("viewer-token", &viewer.token,
                   "token the viewer's page must present (default: $KELTO_VIEWER_TOKEN, else a random one)", true);
  flags.stringFlag("fleet-socket", &fleetSocket,
                   "Unix socket of the fleet API, for programs that send requests to many agents (none: off)");
  flags.parseOrExit(args);
  if (!splitListen(listen, &options.host, &options.port)) {
    std::fprintf(stderr, "kelto-devgw: bad -listen %s: want host:port\n", listen.c_str());
    return 2;
  }
  std::vector<std::string> script;
  if (!scriptPath.empty() && !loadScript(scriptPath, &script)) return 2;
  if (viewer.token.empty()) {
    auto token = kelto::devgw::randomHex(16);
    if (!token) {
      log::print("kelto-devgw: make viewer token: " + token.error().message());
      return 1;
    }
    viewer.token = *token;
  } else if (!validViewerToken(viewer.token)) {
    std::fprintf(stderr, "kelto-devgw: bad viewer token: want at least %zu letters, digits or -_.~\n", kMinViewerToken);
    return 2;
  }
  if (std::error_code ec; !std::filesystem::is_regular_file(viewer.webDir + "/viewer.html", ec)) {
    log::print("kelto-devgw: the viewer's page is missing: no viewer.html in " + viewer.webDir + " (see -web)");
  }
  viewer.dataDir = options.dataDir;
  options.viewer = std::make_shared<kelto::devgw::ViewerHub>(viewer);

  // The console takes the frames that answer its commands; everything else is logged as before.
  const bool readStdin = kelto::devgw::StdinLines::usable();
  std::shared_ptr<kelto::devgw::Console> console;
  std::vector<std::shared_ptr<kelto::devgw::AgentObserver>> observers;
  if (readStdin || !scriptPath.empty()) {
    console = std::make_shared<kelto::devgw::Console>();
    observers.push_back(console);
  }
  std::shared_ptr<kelto::devgw::FleetApi> fleet;
  if (!fleetSocket.empty()) {
    fleet = std::make_shared<kelto::devgw::FleetApi>(kelto::devgw::FleetApiOptions{fleetSocket, options.dataDir});
    observers.push_back(fleet);
  }
  if (observers.size() == 1) options.observer = observers.front();
  if (observers.size() > 1) options.observer = std::make_shared<kelto::devgw::ObserverChain>(std::move(observers));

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
  // Opened once the gateway listens, so that a client that reaches it finds agents able to connect.
  if (fleet) {
    if (auto r = fleet->start(); !r) {
      log::print("kelto-devgw: " + r.error().message());
      gateway.stop();
      return 1;
    }
  }
  std::printf("kelto-devgw: listening on %s (CA in %s/ca.crt)\n", gateway.url().c_str(), options.dataDir.c_str());
  // The token rides in the fragment, which the browser sends to no server and puts in no Referer.
  std::printf("kelto-devgw: viewer at %s#token=%s\n", gateway.viewerUrl().c_str(), viewer.token.c_str());
  std::printf("kelto-devgw: console at %s#token=%s\n", gateway.consoleUrl().c_str(), viewer.token.c_str());
  std::printf("kelto-devgw: login token %s\n", viewer.token.c_str());
  std::fflush(stdout);

  std::optional<kelto::devgw::StdinLines> input;
  std::thread scriptThread, inputThread;
  if (!scriptPath.empty()) {
    scriptThread = std::thread([&] { console->runScript(script, scriptPath); });
  }
  if (readStdin) {
    input.emplace();
    inputThread = std::thread([&] {
      log::print("kelto-devgw: console reads standard input (help lists the commands)");
      while (auto line = input->next()) console->execute(*line);
      if (input->error()) log::print("kelto-devgw: console: " + input->error()->message());
      log::print("kelto-devgw: console: standard input ended; the gateway keeps serving");
    });
  }

  int signal = 0;
  sigwait(&stopSignals, &signal);
  log::print(str("kelto-devgw: signal ", signal, ", stopping"));
  // Commands that wait for agents give up first; then the gateway ends the sessions.
  if (console) console->stop();
  if (input) input->stop();
  gateway.stop();
  if (fleet) fleet->stop();
  if (scriptThread.joinable()) scriptThread.join();
  if (inputThread.joinable()) inputThread.join();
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
