#include <thread>

#include "remote/au_stream.h"
#include "remote/capture_loop.h"
#include "remote/helper_driver.h"
#include "remote/input.h"

namespace kelto::remote {

base::Error runCaptureHelper(const base::ContextPtr& ctx, int output, std::optional<int> input) {
  prepareHelperStreams(output, input);
  if (input) {
    // The agent closing its end ends this thread; capture goes on until output fails or ctx ends.
    std::thread([fd = *input] { injectFromStream(fd, "stdin"); }).detach();
  }
  return captureEncodeLoop(ctx, [output](std::span<const std::uint8_t> unit) { return writeAU(output, unit, "stdout"); });
}

}  // namespace kelto::remote
