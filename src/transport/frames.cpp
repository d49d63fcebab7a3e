#include "transport/frames.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/quote.h"

namespace kelto::transport {

using base::Json;

namespace {

// Appends text as a JSON string exactly as the JSON library writes it. Job and terminal output pass
// through here chunk by chunk; the library escapes control bytes through snprintf, one call per byte,
// which made output full of them (zero bytes, say) crawl. Plain ASCII is escaped here; anything else
// (UTF-8, and invalid bytes that become U+FFFD) is left to the library.
void appendJsonString(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) {
      out.append(base::dumpJson(Json(std::string(text))));
      return;
    }
  }
  constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t plain = 0;  // start of the run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

}  // namespace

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
  std::string out = R"({"type":"job_output","jobId":)";
  appendJsonString(out, jobId);
  out.append(R"(,"stream":)");
  appendJsonString(out, stream);
  out.append(R"(,"data":)");
  appendJsonString(out, data);
  out.push_back('}');
  return out;
}

std::string jobResultFrame(const std::string& jobId, int exitCode, const std::string& error) {
  Json f{{"type", "job_result"}, {"jobId", jobId}, {"exitCode", exitCode}};
  base::putIfNotEmpty(f, "error", error);
  return base::dumpJson(f);
}

std::string termOutputFrame(const std::string& sessionId, std::string_view stream, const std::string& data) {
  std::string out = stream == "stderr" ? R"({"type":"term_stderr","sessionId":)" : R"({"type":"term_stdout","sessionId":)";
  appendJsonString(out, sessionId);
  out.append(R"(,"data":)");
  appendJsonString(out, data);
  out.push_back('}');
  return out;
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
namespace {

constexpr std::string_view kChunkHead = R"({"type":"fs_chunk","opId":)";

std::string chunkFrameHead(const std::string& opId, std::int64_t seq, size_t dataSize) {
  std::string quotedOpId = base::dumpJson(Json(opId));
  std::string seqText = std::to_string(seq);
  std::string out;
  out.reserve(kChunkHead.size() + quotedOpId.size() + seqText.size() + dataSize + 20);
  out.append(kChunkHead).append(quotedOpId).append(R"(,"seq":)").append(seqText).append(R"(,"data":")");
  return out;
}

}  // namespace

std::string fsChunkFrame(const std::string& opId, std::int64_t seq, std::string_view base64Data) {
  std::string out = chunkFrameHead(opId, seq, base64Data.size());
  out.append(base64Data).append(R"("})");
  return out;
}

std::string fsChunkFrameOfBytes(const std::string& opId, std::int64_t seq, std::string_view bytes) {
  std::string out = chunkFrameHead(opId, seq, (bytes.size() + 2) / 3 * 4);
  base::base64EncodeTo(bytes, out);
  out.append(R"("})");
  return out;
}

std::string fsEndFrame(const std::string& opId, const std::string& error) {
  Json f{{"type", "fs_end"}, {"opId", opId}};
  base::putIfNotEmpty(f, "error", error);
  return base::dumpJson(f);
}

}  // namespace kelto::transport
