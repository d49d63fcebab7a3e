#include "ipc/message.h"

#include "base/json.h"

namespace kelto::ipc {

std::string encodeLine(const Message& message) {
  base::Json j;
  j["type"] = message.type;
  base::putIfNotEmpty(j, "version", message.version);
  base::putIfNotEmpty(j, "url", message.url);
  base::putIfNotEmpty(j, "sha256", message.sha256);
  base::putIfNotEmpty(j, "sig", message.sig);
  return base::dumpJson(j) + "\n";
}

std::string_view trimNewline(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

base::Result<Message> decodeLine(std::string_view line) {
  auto object = base::parseJsonObject(trimNewline(line));
  if (!object) return base::fail(base::Error::wrap("ipc: decode: ", object.error()));
  Message m;
  base::JsonBinder b(*object);
  b.text("type", m.type).text("version", m.version).text("url", m.url).text("sha256", m.sha256).text("sig", m.sig);
  if (!b.ok()) return base::fail(base::Error::wrap("ipc: decode: ", *b.error()));
  if (m.type.empty()) return base::fail("ipc: message missing type");
  return m;
}

}  // namespace kelto::ipc
