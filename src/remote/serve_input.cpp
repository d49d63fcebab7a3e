#include <string_view>

#include "remote/au_stream.h"
#include "remote/capture.h"
#include "remote/input.h"

namespace kelto::remote {

std::optional<base::Error> serveInput(int fd, Injector& injector, const std::string& name) {
  // A bad event is the viewer's problem, not the stream's: it is dropped and the next one applies.
  return readAUs(
      fd,
      [&injector](std::span<const std::uint8_t> payload) -> std::optional<base::Error> {
        handleInput(injector, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        return std::nullopt;
      },
      name);
}

std::optional<base::Error> injectFromStream(int fd, const std::string& name) {
  pinCaptureThread();
  auto injector = newDesktopInjector();
  return serveInput(fd, *injector, name);
}

}  // namespace kelto::remote
