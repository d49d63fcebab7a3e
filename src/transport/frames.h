// The gateway's wire format: the one record every inbound frame is read into, the authentication
// frames, and the serialised text of every outbound frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fs/entry.h"
#include "inventory/inventory.h"

namespace kelto::transport {

// Keys a frame does not carry keep their zero values; iceServers and signal hold the value's JSON text.
struct InboundFrame {
  std::string type;
  std::string jobId;
  std::string command;
  std::string shell;
  std::string runAs;
  std::string sessionId;
  std::string data;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string iceServers;
  std::string signal;
  std::string version;
  std::string url;
  std::string sha256;
  std::string sig;
  std::string opId;
  std::string path;
  std::int64_t seq = 0;
};

// Fails for a message that is not one JSON object or has a value of the wrong type or range (the whole
// frame is then dropped). Keys match exactly; unknown keys are ignored.
base::Result<InboundFrame> parseInboundFrame(std::string_view message);

// The nonce of an auth_challenge. Fails with "expected auth_challenge, got <quoted message>" unless the
// message is an object with type exactly "auth_challenge" and a non-empty text nonce.
base::Result<std::string> parseAuthChallenge(std::string_view message);

// True when the message is an object whose type is exactly "auth_ok".
bool isAuthOk(std::string_view message);

using Entry = fs::Entry;

std::string authResponseFrame(const std::string& cert, const std::string& sig, const std::string& role,
                              const std::string& version, const std::string& watchdogVersion);
std::string heartbeatFrame(const inventory::Metrics& metrics);
std::string jobOutputFrame(const std::string& jobId, const std::string& stream, const std::string& data);
std::string jobResultFrame(const std::string& jobId, std::int64_t exitCode, const std::string& error);
// term_stderr for the stream "stderr", term_stdout for any other.
std::string termOutputFrame(const std::string& sessionId, std::string_view stream, const std::string& data);
std::string termExitFrame(const std::string& sessionId, std::int64_t exitCode);
// signalJson is embedded as a JSON value; fails with "build signal frame: invalid JSON" when it is none.
base::Result<std::string> signalFrame(const std::string& sessionId, std::string_view signalJson);
std::string fsResultFrame(const std::string& opId, const std::vector<Entry>& entries,
                          const std::vector<std::string>& roots, const std::string& error);
// base64Data must already be standard base64: it is copied into the frame without escaping.
std::string fsChunkFrame(const std::string& opId, std::int64_t seq, std::string_view base64Data);
// The same frame with bytes encoded straight into it.
std::string fsChunkFrameOfBytes(const std::string& opId, std::int64_t seq, std::string_view bytes);
std::string fsEndFrame(const std::string& opId, const std::string& error);

}  // namespace kelto::transport
