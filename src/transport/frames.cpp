#include "transport/frames.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace kelto::transport {

using base::Json;

namespace {

// Each ASCII byte as it stands inside a JSON string the way the JSON library writes it: the short
// escapes, \u00XX for the other control bytes, the byte itself otherwise. Every entry is padded to
// eight bytes so that writing one is a single fixed-size copy.
struct EscapeTable {
  std::array<std::array<char, 8>, 128> text{};
  std::array<uint8_t, 128> width{};
};

constexpr EscapeTable kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  EscapeTable t;
  for (int c = 0; c < 128; ++c) {
    auto& e = t.text[c];
    if (c >= 0x20 && c != '"' && c != '\\') {
      e[0] = static_cast<char>(c);
      t.width[c] = 1;
      continue;
    }
    e[0] = '\\';
    t.width[c] = 2;
    switch (c) {
      case '"': e[1] = '"'; break;
      case '\\': e[1] = '\\'; break;
      case '\b': e[1] = 'b'; break;
      case '\f': e[1] = 'f'; break;
      case '\n': e[1] = 'n'; break;
      case '\r': e[1] = 'r'; break;
      case '\t': e[1] = 't'; break;
      default:
        e[1] = 'u', e[2] = '0', e[3] = '0', e[4] = kHex[c >> 4], e[5] = kHex[c & 15];
        t.width[c] = 6;
    }
  }
  return t;
}();

// Word-at-a-time tests on eight bytes; each is exact for the word as a whole, which is all the
// callers ask of it.
constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;
constexpr bool hasZeroByte(uint64_t w) { return ((w - kOnes) & ~w & kHighBits) != 0; }
// Some byte is a control byte, a quote, a backslash or not ASCII.
constexpr bool needsEscape(uint64_t w) {
  return ((w - kOnes * 0x20) & ~w & kHighBits) != 0 || hasZeroByte(w ^ (kOnes * '"')) ||
         hasZeroByte(w ^ (kOnes * '\\')) || (w & kHighBits) != 0;
}

uint64_t loadWord(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Appends text as a JSON string exactly as the JSON library writes it. Job and terminal output pass
// through here chunk by chunk, mostly plain text or runs of control bytes (a stream of zero bytes is
// six times its size escaped), so the string is sized in one pass and written in a second, eight bytes
// at a time where a word is plain, without a reallocation or a branch per byte. Anything that is not
// ASCII (UTF-8, and invalid bytes that become U+FFFD) is left to the library.
void appendJsonString(std::string& out, std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t escaped = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = loadWord(in + i);
    if (!needsEscape(w)) {
      escaped += 8;
      continue;
    }
    if ((w & kHighBits) != 0) break;
    for (size_t k = i; k < i + 8; ++k) escaped += kEscapes.width[in[k]];
  }
  for (; i < n; ++i) {
    if (in[i] >= 0x80) {
      out.append(base::dumpJson(Json(base::repairUtf8(text))));
      return;
    }
    escaped += kEscapes.width[in[i]];
  }
  const size_t at = out.size();
  // Room for the quotes and for the padding of the last entry; the string ends up its exact size.
  out.resize_and_overwrite(at + escaped + 2 + 8, [&](char* buf, size_t) {
    char* p = buf + at;
    *p++ = '"';
    auto put = [&](unsigned char c) {
      std::memcpy(p, kEscapes.text[c].data(), 8);
      p += kEscapes.width[c];
    };
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      uint64_t w = loadWord(in + k);
      if (!needsEscape(w)) {
        std::memcpy(p, &w, 8);
        p += 8;
      } else {
        for (size_t b = 0; b < 8; ++b) put(in[k + b]);
      }
    }
    for (; k < n; ++k) put(in[k]);
    *p++ = '"';
    return static_cast<size_t>(p - buf);
  });
}

// Frames at least this large are file chunks (or large pastes into a terminal).
constexpr size_t kLargeFrame = 16 * 1024;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Positions of the quotes around the value of the top-level key "data" when that value is a string
// of plain ASCII (printable, no escape), which is what its JSON text and its decoded text share.
// Nothing when there is no such value, the key occurs twice or the object cannot be walked: the
// whole message then goes to the JSON library, which also reports any error.
std::optional<std::pair<size_t, size_t>> findPlainData(std::string_view m) {
  size_t i = 0;
  const size_t n = m.size();
  auto skipSpace = [&] {
    while (i < n && isJsonSpace(m[i])) ++i;
  };
  // From an opening quote to just past the closing one; false when the text ends first.
  auto skipString = [&](bool& escaped) {
    escaped = false;
    for (++i; i < n; ++i) {
      if (m[i] == '"') {
        ++i;
        return true;
      }
      if (m[i] == '\\') {
        escaped = true;
        ++i;
      }
    }
    return false;
  };
  auto skipValue = [&] {
    bool escaped;
    if (m[i] == '"') return skipString(escaped);
    if (m[i] != '{' && m[i] != '[') {
      while (i < n && m[i] != ',' && m[i] != '}' && !isJsonSpace(m[i])) ++i;
      return true;
    }
    for (int depth = 0; i < n;) {
      char c = m[i];
      if (c == '"') {
        if (!skipString(escaped)) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  };

  std::optional<std::pair<size_t, size_t>> found;
  skipSpace();
  if (i == n || m[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    skipSpace();
    if (i == n || m[i] != '"') return std::nullopt;
    size_t keyAt = i;
    bool escaped;
    if (!skipString(escaped) || escaped) return std::nullopt;
    std::string_view key = m.substr(keyAt + 1, i - keyAt - 2);
    skipSpace();
    if (i == n || m[i] != ':') return std::nullopt;
    ++i;
    skipSpace();
    if (i == n) return std::nullopt;
    if (key == "data") {
      if (found || m[i] != '"') return std::nullopt;
      size_t close = m.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      // Written as a branch-free reduction so that the compiler checks many bytes at a time.
      const auto* bytes = reinterpret_cast<const unsigned char*>(m.data());
      std::uint8_t notPlain = 0;
      for (size_t k = i + 1; k < close; ++k) {
        std::uint8_t c = bytes[k];
        notPlain |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - 0x20) >= 0x60) |
                    static_cast<std::uint8_t>(c == '\\');
      }
      if (notPlain) return std::nullopt;
      found.emplace(i, close);
      i = close + 1;
    } else if (!skipValue()) {
      return std::nullopt;
    }
    skipSpace();
    if (i == n) return std::nullopt;
    if (m[i] == '}') return found;
    if (m[i] != ',') return std::nullopt;
    ++i;
  }
}

base::Result<InboundFrame> bindInboundFrame(std::string_view message) {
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

}  // namespace

base::Result<InboundFrame> parseInboundFrame(std::string_view message) {
  // A file chunk is mostly its base64 data; the JSON library would copy and check it byte by byte,
  // which made uploads crawl. Plain data is cut out, the rest parsed as usual, and the data put back.
  if (message.size() >= kLargeFrame) {
    if (auto data = findPlainData(message)) {
      auto [open, close] = *data;
      std::string rest;
      rest.reserve(message.size() - (close - open - 1));
      rest.append(message.substr(0, open + 1)).append(message.substr(close));
      auto frame = bindInboundFrame(rest);
      if (frame) frame->data.assign(message.substr(open + 1, close - open - 1));
      return frame;
    }
  }
  return bindInboundFrame(message);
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

std::string jobResultFrame(const std::string& jobId, std::int64_t exitCode, const std::string& error) {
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

std::string termExitFrame(const std::string& sessionId, std::int64_t exitCode) {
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
