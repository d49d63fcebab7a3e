#include "remote/manager.h"

#include <system_error>
#include <vector>

#include "base/allocator.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "remote/capture_loop.h"
#include "remote/helper_driver.h"
#include "remote/input.h"
#include "remote/webrtc_peer.h"

namespace kelto::remote {
namespace {

void logSession(const std::string& sessionId, const std::string& what) {
  base::log::print("kelto-agent: remote session " + base::quote(sessionId) + ": " + what);
}

// The session's way out to the viewer. Candidates found before the offer has gone are held until it
// has, so that a viewer always knows the offer before it is handed a candidate for it.
class Outbox {
 public:
  Outbox(std::string sessionId, Emit emit) : sessionId_(std::move(sessionId)), emit_(std::move(emit)) {}

  void candidate(std::string payload) {
    std::lock_guard lock(mu_);
    if (!offerSent_) {
      held_.push_back(std::move(payload));
      return;
    }
    emit_(sessionId_, payload);
  }

  void offer(const std::string& payload) {
    std::lock_guard lock(mu_);
    emit_(sessionId_, payload);
    offerSent_ = true;
    for (const std::string& held : held_) emit_(sessionId_, held);
    held_.clear();
  }

 private:
  std::mutex mu_;
  const std::string sessionId_;
  const Emit emit_;
  bool offerSent_ = false;
  std::vector<std::string> held_;
};

std::string icePayload(const std::string& candidate, const std::optional<std::string>& mid, unsigned mline) {
  base::Json c{{"candidate", candidate},
               {"sdpMid", mid ? base::Json(*mid) : base::Json(nullptr)},
               {"sdpMLineIndex", mline},
               {"usernameFragment", nullptr}};
  return base::dumpJson(base::Json{{"kind", "ice"}, {"candidate", std::move(c)}});
}

}  // namespace

Manager::Manager(DriverFactory newDriver)
    : newDriver_(newDriver ? std::move(newDriver) : DriverFactory(newSessionDriver)) {}

Manager::~Manager() {
  std::map<std::string, std::unique_ptr<Peer>> peers;
  {
    std::lock_guard lock(mu_);
    peers.swap(peers_);
  }
  for (auto& [id, peer] : peers) close(std::move(peer));
}

void Manager::start(const base::ContextPtr& ctx, const std::string& sessionId, const std::string& iceServers,
                    Emit emit) {
  std::vector<IceServer> servers = iceServers.empty() ? std::vector<IceServer>{} : parseIceServers(iceServers);
  std::shared_ptr<SessionDriver> driver = newDriver_();
  auto outbox = std::make_shared<Outbox>(sessionId, std::move(emit));
  // The candidate callback needs the connection to name the section's mid; it gets it through a weak
  // reference, set once the connection exists.
  auto self = std::make_shared<std::weak_ptr<WebRtcPeer>>();
  PeerCallbacks callbacks;
  callbacks.onInput = [driver](std::string_view message) { driver->input(message); };
  callbacks.onCandidate = [outbox, self](unsigned mline, const std::string& candidate) {
    std::optional<std::string> mid;
    if (auto pc = self->lock()) mid = pc->midOf(mline);
    outbox->candidate(icePayload(candidate, mid, mline));
  };
  auto pc = WebRtcPeer::create(sessionId, servers, std::move(callbacks));
  if (!pc) {
    logSession(sessionId, pc.error().message());
    return;
  }
  *self = *pc;

  auto peer = std::make_unique<Peer>();
  peer->pc = *pc;
  peer->streamCtx = ctx->withCancel();
  std::unique_ptr<Peer> replaced;
  {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(sessionId); it != peers_.end()) {
      replaced = std::move(it->second);
      peers_.erase(it);
    }
  }
  if (replaced) close(std::move(replaced));
  try {
    peer->streamTask = std::thread([driver, ctx = peer->streamCtx, track = *pc] { driver->stream(ctx, *track); });
  } catch (const std::system_error& e) {
    logSession(sessionId, "start stream: " + e.code().message());
    peer->streamCtx->cancel();
    peer->pc->close();
    return;
  }
  {
    std::lock_guard lock(mu_);
    peers_[sessionId] = std::move(peer);
  }

  auto offer = (*pc)->createOffer();
  if (!offer) {
    logSession(sessionId, offer.error().message());
    stop(sessionId);
    return;
  }
  outbox->offer(base::dumpJson(base::Json{{"kind", "offer"}, {"sdp", *offer}}));
}

void Manager::signal(const std::string& sessionId, const std::string& signal) {
  std::shared_ptr<WebRtcPeer> pc;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(sessionId);
    if (it == peers_.end()) return;
    pc = it->second->pc;
  }
  auto object = base::parseJsonObject(signal);
  if (!object) {
    logSession(sessionId, "signal ignored: " + object.error().message());
    return;
  }
  std::string kind;
  base::JsonBinder(*object).text("kind", kind);
  base::Result<void> applied;
  if (kind == "answer") {
    std::string sdp;
    base::JsonBinder b(*object);
    b.text("sdp", sdp);
    if (!b.ok()) {
      applied = base::fail(b.error()->message());
    } else {
      applied = pc->setAnswer(sdp);
    }
  } else if (kind == "ice") {
    auto c = object->find("candidate");
    if (c == object->end() || !c->is_object()) {
      applied = base::fail("an ice signal without a candidate object");
    } else {
      std::string candidate;
      std::string mid;
      std::optional<std::uint16_t> mline;
      std::uint16_t index = 0;
      base::JsonBinder b(*c);
      b.text("candidate", candidate).text("sdpMid", mid).integer("sdpMLineIndex", index);
      if (auto m = c->find("sdpMLineIndex"); m != c->end() && !m->is_null()) mline = index;
      bool haveMid = c->contains("sdpMid") && !(*c)["sdpMid"].is_null();
      if (!b.ok()) {
        applied = base::fail(b.error()->message());
      } else {
        applied = pc->addCandidate(mline, haveMid ? std::optional<std::string>(mid) : std::nullopt, candidate);
      }
    }
  } else {
    return;
  }
  if (!applied) logSession(sessionId, "signal " + base::quote(kind) + " ignored: " + applied.error().message());
}

void Manager::stop(const std::string& sessionId) {
  std::unique_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(sessionId);
    if (it == peers_.end()) return;
    peer = std::move(it->second);
    peers_.erase(it);
  }
  close(std::move(peer));
}

// The stream ends first, so nothing writes into a pipeline being torn down.
void Manager::close(std::unique_ptr<Peer> peer) {
  peer->streamCtx->cancel();
  if (peer->streamTask.joinable()) peer->streamTask.join();
  peer->pc->close();
  peer.reset();
  base::releaseFreedMemory();
}

void streamInProcess(const base::ContextPtr& ctx, VideoTrack& track) {
  base::Error why = captureEncodeLoop(
      ctx,
      [&track](std::span<const std::uint8_t> unit) {
        return track.writeSample(unit, std::chrono::nanoseconds(kFramePeriodNs));
      },
      [&track] { return track.takeKeyframeRequest(); });
  // Nothing restarts the stream: the viewer keeps its last picture, and the operator needs to know why.
  if (!ctx->cancelled()) base::log::print("kelto-agent: remote stream ended: " + why.message());
}

std::shared_ptr<SessionDriver> newSessionDriver() {
  if (inServiceSession()) return std::make_shared<HelperDriver>();
  std::shared_ptr<Injector> injector = newInjector();
  return std::make_shared<FuncDriver>(streamInProcess,
                                      [injector](std::string_view message) { handleInput(*injector, message); });
}

}  // namespace kelto::remote
