// The one log line that the program writes for each frame an agent sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto::devgw {

// Above this many characters a frame's text is cut, with a note of its full size.
inline constexpr std::size_t kFrameLogLimit = 2000;

// "devgw: <CN> sent heartbeat: <metrics>" for a heartbeat, "devgw: <CN> sent: <frame>" for any other
// JSON frame, and the quoted text for anything that is not JSON, so the line stays one line.
std::string describeFrame(std::string_view commonName, std::string_view message);

}  // namespace kelto::devgw
