// The pages' updates: offer a stored build to an agent as an agent or a watchdog update (the agent
// fetches it from the gateway's /builds/ by its hash and checks its signature), and commit the update
// that runs.
#include <filesystem>

#include "base/log.h"
#include "base/quote.h"
#include "devgw/build_store.h"
#include "devgw/page_api.h"

namespace kelto::devgw {

namespace {

using base::Json;
using base::str;

class Updates final : public PagePart {
 public:
  explicit Updates(PageHub& hub) : hub_(hub) {}

  bool handle(const PageRequest& r, const std::string& type) override {
    if (type == "update_offer") offer(r);
    else if (type == "update_commit") commit(r);
    else return false;
    return true;
  }
  bool owns(const AgentConnection&, const std::string&, const std::string&) const override { return false; }
  void takeFrame(const AgentConnection&, const std::string&, const std::string&, const std::string&) override {}
  void pageGone(ViewerPage&) override {}
  void agentGone(const AgentConnection&) override {}

 private:
  // "agent" or "watchdog", or nothing with the page told.
  static std::optional<std::string> kindOf(const PageRequest& r, const char* what) {
    std::string kind = r.text("kind");
    if (kind == "agent" || kind == "watchdog") return kind;
    r.error(str(what, ": kind must be \"agent\" or \"watchdog\", not ", base::quote(kind)));
    return std::nullopt;
  }

  void offer(const PageRequest& r) {
    auto kind = kindOf(r, "update_offer");
    if (!kind) return;
    const std::string build = r.text("build");
    std::error_code ec;
    if (!isBuildId(build) || !std::filesystem::is_regular_file(buildPath(hub_.options().dataDir, build), ec)) {
      r.error(str("update_offer: no build ", base::quote(build), " is stored"));
      return;
    }
    auto version = r.requiredText("update_offer", "version");
    if (!version) return;
    auto sig = r.requiredText("update_offer", "sig");
    if (!sig) return;
    if (hub_.gatewayUrl().empty()) {
      r.error("update_offer: the gateway's address is not known yet");
      return;
    }
    auto agent = hub_.connectedAgent(r, "update_offer");
    if (!agent) return;
    Json frame{{"type", *kind == "agent" ? "update" : "watchdog-update"},
               {"version", *version},
               {"url", hub_.gatewayUrl() + "/builds/" + build},
               {"sha256", build},
               {"sig", *sig}};
    if (!hub_.sendToAgent(r, *agent, base::dumpJson(frame), "update_offer")) return;
    r.answer(Json{{"type", "update_sent"}, {"agent", r.text("agent")}, {"kind", *kind}, {"version", *version},
                  {"build", build}});
    base::log::print(str("devgw: viewer ", r.page.peer(), " offered ", *kind, " update ", base::quote(*version),
                         " (build ", build, ") to agent ", agent->commonName()));
  }

  void commit(const PageRequest& r) {
    auto kind = kindOf(r, "update_commit");
    if (!kind) return;
    auto agent = hub_.connectedAgent(r, "update_commit");
    if (!agent) return;
    Json frame{{"type", *kind == "agent" ? "commit" : "watchdog-commit"}};
    if (!hub_.sendToAgent(r, *agent, base::dumpJson(frame), "update_commit")) return;
    r.answer(Json{{"type", "update_committed"}, {"agent", r.text("agent")}, {"kind", *kind}});
    base::log::print(str("devgw: viewer ", r.page.peer(), " committed the ", *kind, " update on agent ",
                         agent->commonName()));
  }

  PageHub& hub_;
};

}  // namespace

std::unique_ptr<PagePart> makePageUpdates(PageHub& hub) { return std::make_unique<Updates>(hub); }

}  // namespace kelto::devgw
