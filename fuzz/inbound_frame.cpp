// Frames from the gateway: the binding of every frame type into one record, the shortcut that large
// frames take past the JSON library, and the two answers of the authentication exchange.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "check.h"
#include "transport/frames.h"

using kelto::fuzz::check;
using kelto::transport::InboundFrame;

namespace {

// At least this long, a frame may take the shortcut; trailing blanks do not change what it says.
constexpr size_t kShortcutSize = 16 * 1024;

auto fields(const InboundFrame& f) {
  return std::tie(f.type, f.jobId, f.command, f.shell, f.runAs, f.sessionId, f.data, f.cols, f.rows, f.iceServers,
                  f.signal, f.version, f.url, f.sha256, f.sig, f.opId, f.path, f.seq);
}

void checkFrame(const InboundFrame& f) {
  for (const std::string* text : {&f.type, &f.jobId, &f.command, &f.shell, &f.runAs, &f.sessionId, &f.data,
                                   &f.version, &f.url, &f.sha256, &f.sig, &f.opId, &f.path}) {
    check(kelto::base::isValidUtf8(*text), "a bound text is valid UTF-8");
  }
  for (const std::string* raw : {&f.iceServers, &f.signal}) {
    check(raw->empty() || nlohmann::json::accept(*raw), "a raw value is JSON text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);

  auto frame = kelto::transport::parseInboundFrame(message);
  if (frame) checkFrame(*frame);

  std::string padded(message);
  padded.append(kShortcutSize, ' ');
  auto viaShortcut = kelto::transport::parseInboundFrame(padded);
  check(frame.has_value() == viaShortcut.has_value(), "a large frame binds as the same frame when short");
  if (frame) {
    check(fields(*frame) == fields(*viaShortcut), "a large frame binds to the same fields");
  } else {
    check(frame.error().message() == viaShortcut.error().message(), "a large frame fails with the same error");
  }

  auto nonce = kelto::transport::parseAuthChallenge(message);
  if (nonce) {
    check(!nonce->empty(), "a challenge has a nonce");
    check(frame && frame->type == "auth_challenge", "a challenge is a frame of type auth_challenge");
  }

  bool authOk = kelto::transport::isAuthOk(message);
  if (frame && frame->type == "auth_ok") check(authOk, "an auth_ok frame is taken as auth_ok");
  return 0;
}
