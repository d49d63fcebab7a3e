// Text the agent writes into JSON: the library path and the frame writer's own escaping (used for job
// and terminal output) must give the same bytes, and read back as the text with each invalid UTF-8
// byte replaced.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "check.h"
#include "transport/frames.h"

using kelto::base::Json;
using kelto::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string repaired = kelto::base::repairUtf8(text);

  std::string dumped = kelto::base::dumpJson(Json(text));
  auto back = Json::parse(dumped, nullptr, false);
  check(back.is_string() && back.get<std::string>() == repaired, "dumped text reads back repaired");

  std::string frame = kelto::transport::jobOutputFrame(text, "stdout", text);
  Json same{{"type", "job_output"}, {"jobId", text}, {"stream", "stdout"}, {"data", text}};
  check(frame == kelto::base::dumpJson(same), "the frame writer escapes as the JSON library does");

  std::string term = kelto::transport::termOutputFrame(text, "stderr", text);
  Json parsed = Json::parse(term, nullptr, false);
  check(parsed.is_object() && parsed.value("data", "") == repaired && parsed.value("sessionId", "") == repaired,
        "a terminal frame reads back repaired");
  return 0;
}
