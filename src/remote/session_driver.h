// The media side of one remote session: it produces the video and consumes the viewer's input.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "remote/track.h"

namespace kelto::remote {

class SessionDriver {
 public:
  virtual ~SessionDriver() = default;
  // One data-channel message, from the WebRTC stack's thread.
  virtual void input(std::string_view message) = 0;
  // Produces video into track until ctx ends; called once, on a thread of its own.
  virtual void stream(const base::ContextPtr& ctx, VideoTrack& track) = 0;
};

// A driver made of two functions; input without inputFn is dropped.
class FuncDriver : public SessionDriver {
 public:
  using StreamFn = std::function<void(const base::ContextPtr&, VideoTrack&)>;
  using InputFn = std::function<void(std::string_view)>;
  FuncDriver(StreamFn streamFn, InputFn inputFn) : streamFn_(std::move(streamFn)), inputFn_(std::move(inputFn)) {}
  void input(std::string_view message) override {
    if (inputFn_) inputFn_(message);
  }
  void stream(const base::ContextPtr& ctx, VideoTrack& track) override { streamFn_(ctx, track); }

 private:
  StreamFn streamFn_;
  InputFn inputFn_;
};

}  // namespace kelto::remote
