// The peer of a build without WebRTC (the Windows build has no GStreamer): every session is refused
// at its start, so the manager logs why and registers nothing; no peer object is ever made.
#include "remote/webrtc_peer.h"

namespace kelto::remote {
namespace {

const char* const kUnavailable = "WebRTC is not part of this build";

}  // namespace

struct WebRtcPeer::Impl {};

WebRtcPeer::WebRtcPeer() = default;
WebRtcPeer::~WebRtcPeer() = default;

base::Result<std::shared_ptr<WebRtcPeer>> WebRtcPeer::create(const std::string&, const std::vector<IceServer>&,
                                                             PeerCallbacks) {
  return base::fail(std::string("create peer connection: ") + kUnavailable);
}

base::Result<std::string> WebRtcPeer::createOffer() { return base::fail(std::string("create offer: ") + kUnavailable); }

base::Result<void> WebRtcPeer::setAnswer(const std::string&) {
  return base::fail(std::string("set answer: ") + kUnavailable);
}

base::Result<void> WebRtcPeer::addCandidate(std::optional<unsigned>, const std::optional<std::string>&,
                                            const std::string&) {
  return base::fail(std::string("add candidate: ") + kUnavailable);
}

std::optional<std::string> WebRtcPeer::midOf(unsigned) const { return std::nullopt; }

void WebRtcPeer::close() {}

std::optional<base::Error> WebRtcPeer::writeSample(std::span<const std::uint8_t>, std::chrono::nanoseconds) {
  return base::Error(std::string("write sample: ") + kUnavailable);
}

bool WebRtcPeer::takeKeyframeRequest() { return false; }

}  // namespace kelto::remote
