#include "devgw/frame_log.h"

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"

namespace kelto::devgw {

namespace {

// Cut on a character boundary so the line stays valid UTF-8.
std::string truncated(std::string text) {
  if (text.size() <= kFrameLogLimit) return text;
  std::size_t cut = kFrameLogLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::size_t size = text.size();
  text.resize(cut);
  return base::str(text, "... (truncated, ", size, " bytes)");
}

}  // namespace

std::string describeFrame(std::string_view commonName, std::string_view message) {
  const std::string who = base::str("devgw: ", commonName, " sent");
  auto object = base::parseJsonObject(message);
  if (!object) return base::str(who, ": ", truncated(base::quote(message)));
  auto type = object->find("type");
  auto metrics = object->find("metrics");
  if (type != object->end() && *type == "heartbeat" && metrics != object->end()) {
    return base::str(who, " heartbeat: ", truncated(base::dumpJson(*metrics)));
  }
  // The agent's compact JSON has no line breaks outside strings; a hand-made frame may.
  bool oneLine = message.find_first_of("\r\n") == std::string_view::npos;
  return base::str(who, ": ", truncated(oneLine ? std::string(message) : base::dumpJson(*object)));
}

}  // namespace kelto::devgw
