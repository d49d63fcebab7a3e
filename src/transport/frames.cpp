#include "transport/frames.h"

#include "base/json.h"
#include "base/quote.h"

namespace kelto::transport {

using base::Json;

base::Result<InboundFrame> parseInboundFrame(std::string_view message) {
  auto object = base::parseJsonObject(message);
  if (!object) return base::fail(base::Error::wrap("parse frame: ", object.error()));
  InboundFrame f;
  base::JsonBinder b(*object);
  b.text("type", f.type)
      .text("jobId", f.jobId)
      .text("command", f.command)
      .text("shell", f.shell)
      .text("runAs", f.runAs)
      .text("sessionId", f.sessionId)
      .text("data", f.data)
      .integer("cols", f.cols)
      .integer("rows", f.rows)
      .raw("iceServers", f.iceServers)
      .raw("signal", f.signal)
      .text("version", f.version)
      .text("url", f.url)
      .text("sha256", f.sha256)
      .text("sig", f.sig)
      .text("opId", f.opId)
      .text("path", f.path)
      .integer("seq", f.seq);
  if (!b.ok()) return base::fail(base::Error::wrap("parse frame: ", *b.error()));
  return f;
}

base::Result<std::string> parseAuthChallenge(std::string_view message) {
  std::string type, nonce;
  if (auto object = base::parseJsonObject(message)) {
    base::JsonBinder b(*object);
    b.text("type", type).text("nonce", nonce);
    if (b.ok() && type == "auth_challenge" && !nonce.empty()) return nonce;
  }
  return base::fail("expected auth_challenge, got " + base::quote(message));
}

bool isAuthOk(std::string_view message) {
  auto object = base::parseJsonObject(message);
  if (!object) return false;
  std::string type;
  base::JsonBinder b(*object);
  b.text("type", type);
  return b.ok() && type == "auth_ok";
}

std::string authResponseFrame(const std::string& cert, const std::string& sig, const std::string& role,
                              const std::string& version, const std::string& watchdogVersion) {
  Json f{{"type", "auth_response"}, {"cert", cert}, {"sig", sig}};
  base::putIfNotEmpty(f, "role", role);
  base::putIfNotEmpty(f, "version", version);
  base::putIfNotEmpty(f, "watchdogVersion", watchdogVersion);
  return base::dumpJson(f);
}

std::string heartbeatFrame(const inventory::Metrics& metrics) {
  return base::dumpJson(Json{{"type", "heartbeat"}, {"metrics", inventory::toJson(metrics)}});
}

std::string jobOutputFrame(const std::string& jobId, const std::string& stream, const std::string& data) {
  return base::dumpJson(Json{{"type", "job_output"}, {"jobId", jobId}, {"stream", stream}, {"data", data}});
}

std::string jobResultFrame(const std::string& jobId, int exitCode, const std::string& error) {
  Json f{{"type", "job_result"}, {"jobId", jobId}, {"exitCode", exitCode}};
  base::putIfNotEmpty(f, "error", error);
  return base::dumpJson(f);
}

std::string termOutputFrame(const std::string& sessionId, std::string_view stream, const std::string& data) {
  const char* type = stream == "stderr" ? "term_stderr" : "term_stdout";
  return base::dumpJson(Json{{"type", type}, {"sessionId", sessionId}, {"data", data}});
}

std::string termExitFrame(const std::string& sessionId, int exitCode) {
  return base::dumpJson(Json{{"type", "term_exit"}, {"sessionId", sessionId}, {"exitCode", exitCode}});
}

base::Result<std::string> signalFrame(const std::string& sessionId, std::string_view signalJson) {
  Json signal = Json::parse(signalJson, nullptr, false);
  if (signal.is_discarded()) return base::fail("build signal frame: invalid JSON");
  return base::dumpJson(Json{{"type", "signal"}, {"sessionId", sessionId}, {"signal", std::move(signal)}});
}

std::string fsResultFrame(const std::string& opId, const std::vector<Entry>& entries,
                          const std::vector<std::string>& roots, const std::string& error) {
  Json f{{"type", "fs_result"}, {"opId", opId}};
  if (!entries.empty()) {
    Json list = Json::array();
    for (const Entry& e : entries) {
      list.push_back(
          Json{{"name", e.name}, {"size", e.size}, {"modUnix", e.modUnix}, {"dir", e.dir}, {"mode", e.mode}});
    }
    f["entries"] = std::move(list);
  }
  if (!roots.empty()) f["roots"] = roots;
  base::putIfNotEmpty(f, "error", error);
  return base::dumpJson(f);
}

// Every chunk of a download passes through here, so the frame is assembled in one buffer sized up
// front instead of going through a JSON tree that would copy the data twice more.
std::string fsChunkFrame(const std::string& opId, std::int64_t seq, std::string_view base64Data) {
  constexpr std::string_view kHead = R"({"type":"fs_chunk","opId":)";
  std::string quotedOpId = base::dumpJson(Json(opId));
  std::string seqText = std::to_string(seq);
  std::string out;
  out.reserve(kHead.size() + quotedOpId.size() + seqText.size() + base64Data.size() + 20);
  out.append(kHead).append(quotedOpId).append(R"(,"seq":)").append(seqText);
  out.append(R"(,"data":")").append(base64Data).append(R"("})");
  return out;
}

std::string fsEndFrame(const std::string& opId, const std::string& error) {
  Json f{{"type", "fs_end"}, {"opId", opId}};
  base::putIfNotEmpty(f, "error", error);
  return base::dumpJson(f);
}

}  // namespace kelto::transport
