// What the session driver's loop needs of a capture helper that the platform started. Private to the
// remote package: the POSIX and Windows driver files each implement it.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kelto::remote {

// One running capture helper. stop() acts on its first call only: it ends the helper (graceful: its
// output has ended, so it is on its way out; it gets a moment to say how) and logs how it ended. The
// output stays readable until the helper is dropped.
class LaunchedHelper {
 public:
  virtual ~LaunchedHelper() = default;
  // The agent's read end of the helper's output (access units).
  virtual int out() const = 0;
  // The agent's write end of the helper's input (the viewer's input messages).
  virtual std::shared_ptr<base::UniqueFd> in() const = 0;
  virtual void stop(bool graceful = false) = 0;
};

// Starts this program as "capture-helper" where the user's screen is.
base::Result<std::unique_ptr<LaunchedHelper>> launchHelper();

// How the stream-start line names this platform's path: "capture helper path", "session-0 helper path".
extern const std::string_view kHelperPathName;

}  // namespace kelto::remote
