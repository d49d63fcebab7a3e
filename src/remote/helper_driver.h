// The session driver of an agent without a display of its own (a service): it runs the capture
// helper (this program in its capture-helper mode) in the active graphical session, reads the
// access units it writes and passes the viewer's input to it, restarting it for as long as the
// session lasts.
//
// THREAD-SAFETY: input comes from webrtcbin's data-channel thread while stream runs on the session's
// stream thread; the hand-over of the helper's input pipe is locked, the write itself is not.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "remote/session_driver.h"

namespace kelto::remote {

class HelperDriver final : public SessionDriver {
 public:
  void input(std::string_view message) override;
  void stream(const base::ContextPtr& ctx, VideoTrack& track) override;

  void setInput(std::shared_ptr<base::UniqueFd> writer);

 private:
  std::mutex mu_;
  std::shared_ptr<base::UniqueFd> in_;
};

// Where the helper is to show: the graphical session's display and its X authority file.
struct GraphicalSession {
  std::string display;
  std::string xauthority;  // empty when none was found
};

// The active graphical session on seat0 (from the login manager), or KELTO_HELPER_DISPLAY and
// KELTO_HELPER_XAUTHORITY when set; "no active graphical session" when there is none.
base::Result<GraphicalSession> activeGraphicalSession();

// Makes the helper's standard streams carry bytes unchanged (Windows' C runtime opens them in text
// mode, which would rewrite line ends inside units); nothing to do elsewhere.
void prepareHelperStreams(int output, std::optional<int> input);

// The helper side: injects what arrives on input (when it is open) on a thread of its own, and
// captures and encodes into output until ctx ends or a write fails.
base::Error runCaptureHelper(const base::ContextPtr& ctx, int output, std::optional<int> input);

}  // namespace kelto::remote
