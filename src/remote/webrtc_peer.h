// One WebRTC peer connection on GStreamer's webrtcbin: a send-only H.264 track fed through appsrc and
// rtph264pay, and the "input" data channel, which this side opens. GStreamer is started by the first
// peer of the process, so a process that never shares its screen never loads it.
//
// THREAD-SAFETY: createOffer, setAnswer, addCandidate and close are called by one thread at a time
// (the manager's caller), never from the callbacks: webrtcbin runs those on its own threads, and
// tearing it down from one of them would deadlock. writeSample and takeKeyframeRequest belong to
// the session's stream thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/track.h"

namespace kelto::remote {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// The ICE servers of a session_start frame: a JSON array of {urls, username, credential,
// credentialType}. What does not parse is skipped; the rest is kept.
std::vector<IceServer> parseIceServers(std::string_view json);

struct PeerCallbacks {
  // A local candidate ("candidate:..." attribute text) for the media section at mline.
  std::function<void(unsigned mline, const std::string& candidate)> onCandidate;
  // One message of the input channel, text or binary alike.
  std::function<void(std::string_view message)> onInput;
};

class WebRtcPeer final : public VideoTrack {
 public:
  // label names the connection in log lines (the session id).
  static base::Result<std::shared_ptr<WebRtcPeer>> create(const std::string& label,
                                                         const std::vector<IceServer>& iceServers,
                                                         PeerCallbacks callbacks);
  ~WebRtcPeer() override;
  WebRtcPeer(const WebRtcPeer&) = delete;
  WebRtcPeer& operator=(const WebRtcPeer&) = delete;

  // Creates the offer, sets it as the local description and returns its text.
  base::Result<std::string> createOffer();
  base::Result<void> setAnswer(const std::string& sdp);
  // mline wins over mid; with neither, the bundled section 0 is meant.
  base::Result<void> addCandidate(std::optional<unsigned> mline, const std::optional<std::string>& mid,
                                  const std::string& candidate);
  // The a=mid of the offer's section at mline; nothing before the offer or past its sections.
  std::optional<std::string> midOf(unsigned mline) const;
  // Stops the pipeline and drops the callbacks; later calls do nothing.
  void close();

  std::optional<base::Error> writeSample(std::span<const std::uint8_t> unit,
                                         std::chrono::nanoseconds duration) override;
  bool takeKeyframeRequest() override;

  struct Impl;

 private:
  WebRtcPeer();
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelto::remote
