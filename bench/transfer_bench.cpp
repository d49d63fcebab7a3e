// File transfer and job output through an agent session, each beside a peer measured in the same run:
//  - download and upload of one file through a session with the real host services over loopback TLS
//    (the gateway's side decodes the chunks into a file or encodes them from one, keeping no frames),
//    against scp of the same file over loopback to and from a local sshd started for the run;
//  - the output of a job writing zero bytes (and, for comparison, printable ones), counted from its
//    job_output frames, against the same bytes through a plain pipe (`head | cat`).
// The size is 1 GiB unless -mib=N says otherwise; -only=download, -only=upload or -only=job runs one
// step with its peer (for profiling).
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "bare_pipeline.h"
#include "base/allocator.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "services.h"
#include "support/child_process.h"
#include "support/gateway_fixture.h"
#include "support/streaming_gateway.h"
#include "support/temp_dir.h"
#include "transport/frames.h"
#include "transport/session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kelto;

constexpr auto kStepTimeout = 170s;
constexpr size_t kUploadChunk = 64 * 1024;

double mbPerSecond(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}
double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// What one step measured: its speed, and the CPU time it cost per GiB moved.
struct Figure {
  double mbPerSecond = 0;
  double cpuPerGiB = 0;
};

Figure figure(uint64_t bytes, Clock::duration took, double cpu) {
  return {mbPerSecond(bytes, took), cpu / (static_cast<double>(bytes) / (1ull << 30))};
}

// Runs step, which moves size bytes and says whether it did; its figure when it did.
// The CPU time is this process's: both ends of the session (a job's command runs in a process of its
// own).
std::optional<Figure> measure(uint64_t size, const std::function<bool()>& step) {
  double cpu = bench::processCpuSeconds();
  auto start = Clock::now();
  if (!step()) return std::nullopt;
  auto took = Clock::now() - start;
  return figure(size, took, bench::processCpuSeconds() - cpu);
}

std::string sizeText(uint64_t bytes) {
  if (bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  return std::to_string(bytes >> 20) + " MiB";
}

// Runs a program to its end; its exit status, or nothing when it ran past the time-out (it is then killed).
std::optional<int> runToEnd(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
  testing::ChildProcess child(program, args, {}, log);
  return child.wait(kStepTimeout);
}

// The text of a JSON string value starting at the opening quote, and the number of bytes it decodes to.
// Only what the agent writes is handled: the short escapes and \uXXXX (surrogate pairs as four bytes).
std::optional<uint64_t> decodedLength(std::string_view json, size_t quote) {
  auto hex = [](char h) { return static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10); };
  uint64_t n = 0;
  for (size_t i = quote + 1; i < json.size(); ++i) {
    char c = json[i];
    if (c == '"') return n;
    if (c != '\\') {
      ++n;
      continue;
    }
    if (++i >= json.size()) return std::nullopt;
    if (json[i] != 'u') {
      ++n;
      continue;
    }
    if (i + 4 >= json.size()) return std::nullopt;
    unsigned cp = hex(json[i + 1]) << 12 | hex(json[i + 2]) << 8 | hex(json[i + 3]) << 4 | hex(json[i + 4]);
    i += 4;
    n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : (cp >= 0xD800 && cp < 0xDC00) ? 4 : (cp >= 0xDC00 && cp < 0xE000) ? 0 : 3;
  }
  return std::nullopt;
}

// The number of bytes a JSON string value starting at the opening quote decodes to: checked against the
// writer's escape of zero bytes, or its length when it holds no escape; anything else is decoded in full.
std::optional<uint64_t> outputBytesIn(std::string_view json, size_t quote) {
  static const std::string kZeros = [] {
    std::string escaped;
    for (int i = 0; i < 4096; ++i) escaped += "\\u0000";
    return escaped;
  }();
  size_t close = json.find('"', quote + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = json.substr(quote + 1, close - quote - 1);
  if (text.size() % 6 == 0 && text.size() <= kZeros.size() && text == std::string_view(kZeros).substr(0, text.size())) {
    return text.size() / 6;
  }
  if (text.find('\\') == std::string_view::npos) return text.size();
  return decodedLength(json, quote);
}

// Where the value of "key" begins (its opening quote for a string), or npos.
size_t valueAt(std::string_view frame, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":";
  size_t at = frame.find(needle);
  return at == std::string_view::npos ? at : at + needle.size();
}

bool hasType(std::string_view frame, std::string_view type) {
  std::string head = R"({"type":")" + std::string(type) + "\"";
  return frame.substr(0, head.size()) == head;
}

// Decodes one chunk's base64 data and appends it to out (the file dest): the number of bytes
// written, or nothing, with why, when it cannot be decoded or written.
std::optional<size_t> writeChunkData(std::FILE* out, const std::string& dest, std::string_view base64Data,
                                     std::string& why) {
  auto bytes = base::base64Decode(base64Data);
  if (!bytes) {
    why = "decode fs_chunk: " + bytes.error().message();
    return std::nullopt;
  }
  if (std::fwrite(bytes->data(), 1, bytes->size(), out) != bytes->size()) {
    why = "write " + dest + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return bytes->size();
}

// The gateway's side of a download: the decoded data of fs_chunk frames, in order, into a file.
class ChunkFile {
 public:
  ChunkFile(std::FILE* out, std::string dest) : out_(out), dest_(std::move(dest)) {}
  // False, with why, for a frame out of order, without data, or whose data cannot be decoded or written.
  bool take(std::string_view frame, std::string& why) {
    size_t seqAt = valueAt(frame, "seq");
    size_t dataAt = valueAt(frame, "data");
    if (seqAt == std::string_view::npos || dataAt == std::string_view::npos) {
      why = "fs_chunk without seq or data";
      return false;
    }
    if (std::strtoll(frame.data() + seqAt, nullptr, 10) != nextSeq_++) {
      why = "fs_chunk out of order";
      return false;
    }
    size_t close = frame.find('"', dataAt + 1);
    auto written = writeChunkData(out_, dest_, frame.substr(dataAt + 1, close - dataAt - 1), why);
    if (!written) return false;
    bytes_ += *written;
    return true;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  std::FILE* out_;
  std::string dest_;
  int64_t nextSeq_ = 0;
  uint64_t bytes_ = 0;
};

// The sending side of a transfer: a file read in 64 KiB chunks, each one fs_chunk frame of opId as
// the agent writes them.
class ChunkSource {
 public:
  ChunkSource(std::FILE* in, std::string opId) : in_(in), opId_(std::move(opId)), chunk_(kUploadChunk, '\0') {}
  // False at the end of the file.
  bool next(std::string& frame) {
    size_t n = std::fread(chunk_.data(), 1, chunk_.size(), in_);
    if (n == 0) return false;
    frame = transport::fsChunkFrameOfBytes(opId_, seq_++, std::string_view(chunk_.data(), n));
    bytes_ += n;
    return true;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  std::FILE* in_;
  std::string opId_;
  std::string chunk_;
  int64_t seq_ = 0;
  uint64_t bytes_ = 0;
};

// What the gateway's side does with frames in the current step; frames outside a step are ignored.
class FrameSink {
 public:
  void set(std::function<void(std::string_view)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  void operator()(std::string_view frame) {
    std::lock_guard lock(mu_);
    if (handler_) handler_(frame);
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> handler_;
};

struct Outcome {
  bool ok = false;
  std::string error;
};

class SessionSide {
 public:
  SessionSide(testing::GatewayFixture& fixture)
      : gateway_(fixture.gateway().ca(), [this](std::string_view f) { sink_(f); }) {
    auto cfg = fixture.sessionConfig(fixture.issueIdentity("transfer-bench"));
    cfg.url = gateway_.connectUrl();
    cfg.heartbeatInterval = 1h;
    agent::addHostServices(cfg);
    session_ = std::async(std::launch::async, [this, cfg] { return transport::run(ctx_, cfg).message(); });
  }
  ~SessionSide() {
    ctx_->cancel();
    session_.wait();
  }
  bool connected() {
    if (gateway_.awaitAgent(30s)) return true;
    std::printf("transfer: the agent session did not authenticate: %s\n", gateway_.why().c_str());
    return false;
  }

  // Downloads path into dest; the bytes received, or nothing on failure (with why).
  std::optional<uint64_t> download(const std::string& path, const std::string& dest, std::string& why) {
    std::FILE* out = std::fopen(dest.c_str(), "wb");
    if (!out) {
      why = "open " + dest + ": " + std::strerror(errno);
      return std::nullopt;
    }
    ChunkFile file(out, dest);
    std::promise<Outcome> done;
    bool finished = false;
    sink_.set([&](std::string_view frame) {
      if (finished) return;
      auto end = [&](Outcome o) {
        finished = true;
        done.set_value(std::move(o));
      };
      if (hasType(frame, "fs_chunk")) {
        if (std::string why; !file.take(frame, why)) end({false, why});
      } else if (hasType(frame, "fs_end")) {
        auto j = base::parseJsonObject(frame);
        std::string error = j && j->contains("error") ? (*j)["error"].get<std::string>() : "";
        end({error.empty(), error});
      }
    });
    auto result = done.get_future();
    gateway_.send(base::dumpJson(base::Json{{"type", "fs_read"}, {"opId", "download"}, {"path", path}}));
    bool ok = awaitOutcome(result, "fs_end", why);
    std::fclose(out);
    if (!ok) return std::nullopt;
    return file.bytes();
  }

  // Uploads source to path in 64 KiB chunks; the bytes sent, or nothing on failure (with why).
  std::optional<uint64_t> upload(const std::string& source, const std::string& path, std::string& why) {
    std::FILE* in = std::fopen(source.c_str(), "rb");
    if (!in) {
      why = "open " + source + ": " + std::strerror(errno);
      return std::nullopt;
    }
    std::promise<Outcome> done;
    bool finished = false;
    sink_.set([&](std::string_view frame) {
      if (finished || !hasType(frame, "fs_result")) return;
      auto j = base::parseJsonObject(frame);
      if (!j || (*j)["opId"] != "upload") return;
      std::string error = j->contains("error") ? (*j)["error"].get<std::string>() : "";
      finished = true;
      done.set_value({error.empty(), error});
    });
    auto result = done.get_future();
    gateway_.send(base::dumpJson(base::Json{{"type", "fs_write"}, {"opId", "upload"}, {"path", path}}));
    ChunkSource chunks(in, "upload");
    std::string frame;
    bool sent = true;
    while (sent && chunks.next(frame)) {
      sent = gateway_.send(frame);
      if (result.wait_for(0s) == std::future_status::ready) break;  // the agent refused the upload early
    }
    std::fclose(in);
    if (!sent) {
      sink_.set(nullptr);
      why = "the session took no more frames";
      return std::nullopt;
    }
    gateway_.send(R"({"type":"fs_write_end","opId":"upload"})");
    if (!awaitOutcome(result, "fs_result", why)) return std::nullopt;
    return chunks.bytes();
  }

  // Runs command as a job; the bytes of its output, or nothing on failure (with why).
  std::optional<uint64_t> job(const std::string& command, std::string& why) {
    uint64_t bytes = 0;
    std::promise<Outcome> done;
    bool finished = false;
    sink_.set([&](std::string_view frame) {
      if (finished) return;
      if (hasType(frame, "job_output")) {
        size_t dataAt = valueAt(frame, "data");
        auto n = dataAt == std::string_view::npos ? std::nullopt : outputBytesIn(frame, dataAt);
        if (!n) {
          finished = true;
          done.set_value({false, "job_output without readable data"});
          return;
        }
        bytes += *n;
      } else if (hasType(frame, "job_result")) {
        auto j = base::parseJsonObject(frame);
        bool ok = j && (*j)["exitCode"] == 0;
        finished = true;
        done.set_value({ok, ok ? "" : std::string(frame)});
      }
    });
    auto result = done.get_future();
    gateway_.send(base::dumpJson(base::Json{{"type", "job"}, {"jobId", "output"}, {"command", command}}));
    if (!awaitOutcome(result, "job_result", why)) return std::nullopt;
    return bytes;
  }

 private:
  // Waits for a step's last answer and ends the step; false, with why, when the answer did not come
  // in time or reported a failure.
  bool awaitOutcome(std::future<Outcome>& result, const char* answer, std::string& why) {
    bool inTime = result.wait_for(kStepTimeout) == std::future_status::ready;
    sink_.set(nullptr);
    if (!inTime) {
      why = std::string("no ") + answer + " within " + std::to_string(kStepTimeout.count()) + "s";
      return false;
    }
    Outcome o = result.get();
    why = o.error;
    return o.ok;
  }

  FrameSink sink_;
  testing::StreamingGateway gateway_;
  base::ContextPtr ctx_ = base::Context::background()->withCancel();
  std::future<std::string> session_;
};

bool sameFiles(const std::string& a, const std::string& b, const std::string& log) {
  return runToEnd("/usr/bin/cmp", {"-s", a, b}, log) == 0;
}

// The bare pipeline's figure, or nothing with the reason printed.
std::optional<Figure> bareFigure(const char* what, const bench::BareRun& run, uint64_t size, uint64_t got) {
  if (!run.error.empty() || got != size) {
    std::printf("bare pipeline %s failed: %s\n", what,
                run.error.empty() ? ("received " + std::to_string(got) + " of " + std::to_string(size) + " bytes").c_str()
                                  : run.error.c_str());
    return std::nullopt;
  }
  return figure(size, run.took, run.cpuSeconds);
}

// A transfer of source into a copy on the bare pipeline: the sending end reads the source into
// fs_chunk frames whose opId is what, the receiving end hands each to consume with the copy to write.
// Its figure when the copy is whole and equal to the source; the copy is removed either way.
std::optional<Figure> bareTransfer(const devgw::CertAuthority& ca, const char* what, bench::Sender sender,
                                   const std::string& source, const std::string& copy, uint64_t size,
                                   const std::string& log,
                                   const std::function<bool(std::FILE*, std::string_view, std::string&)>& consume) {
  std::FILE* in = std::fopen(source.c_str(), "rb");
  std::FILE* out = in ? std::fopen(copy.c_str(), "wb") : nullptr;
  if (!in || !out) {
    std::printf("bare pipeline %s failed: open %s: %s\n", what, (in ? copy : source).c_str(), std::strerror(errno));
    if (in) std::fclose(in);
    return std::nullopt;
  }
  ChunkSource chunks(in, what);
  auto run = bench::streamFrames(
      ca, sender, [&](std::string& frame) { return chunks.next(frame); },
      [&](std::string_view frame, std::string& why) { return consume(out, frame, why); });
  std::fclose(in);
  auto written = static_cast<uint64_t>(std::max(0L, std::ftell(out)));  // the copy is written from its start
  bool closed = std::fclose(out) == 0;
  auto result = bareFigure(what, run, size, written);
  if (result && (!closed || !sameFiles(source, copy, log))) {
    std::printf("bare pipeline %s failed: the copy differs from the source\n", what);
    result.reset();
  }
  std::filesystem::remove(copy);
  return result;
}

// A download on the bare pipeline: the agent's fs_chunk frames from the client, decoded into the copy
// at the server's end as the gateway's side does.
std::optional<Figure> bareDownload(const devgw::CertAuthority& ca, const std::string& source, const std::string& copy,
                                   uint64_t size, const std::string& log) {
  std::optional<ChunkFile> file;
  return bareTransfer(ca, "download", bench::Sender::kClient, source, copy, size, log,
                      [&](std::FILE* out, std::string_view frame, std::string& why) {
                        if (!file) file.emplace(out, copy);
                        return file->take(frame, why);
                      });
}

// An upload on the bare pipeline: the gateway's fs_chunk frames from the server, parsed and decoded into
// the copy at the client's end as the agent's handler does.
std::optional<Figure> bareUpload(const devgw::CertAuthority& ca, const std::string& source, const std::string& copy,
                                 uint64_t size, const std::string& log) {
  return bareTransfer(ca, "upload", bench::Sender::kServer, source, copy, size, log,
                      [&](std::FILE* out, std::string_view frame, std::string& why) {
                        auto f = transport::parseInboundFrame(frame);
                        if (!f) {
                          why = "parse fs_chunk: " + f.error().message();
                          return false;
                        }
                        return writeChunkData(out, copy, f->data, why).has_value();
                      });
}

// Job output on the bare pipeline: command's output read in pieces of at most 4096 bytes, each one
// job_output frame from the client, counted at the server's end.
std::optional<Figure> bareJobOutput(const devgw::CertAuthority& ca, const std::string& command, uint64_t size) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    std::printf("bare pipeline job output failed: run %s: %s\n", command.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  std::string piece(4096, '\0');
  uint64_t counted = 0;
  std::string readError;
  auto run = bench::streamFrames(
      ca, bench::Sender::kClient,
      [&](std::string& frame) {
        ssize_t n = ::read(::fileno(pipe), piece.data(), piece.size());
        if (n < 0) readError = std::string("read the output of ") + command + ": " + std::strerror(errno);
        if (n <= 0) return false;
        frame = transport::jobOutputFrame("output", "stdout", piece.substr(0, static_cast<size_t>(n)));
        return true;
      },
      [&](std::string_view frame, std::string& why) {
        size_t dataAt = valueAt(frame, "data");
        auto n = dataAt == std::string_view::npos ? std::nullopt : outputBytesIn(frame, dataAt);
        if (!n) why = "job_output without readable data";
        counted += n.value_or(0);
        return n.has_value();
      });
  ::pclose(pipe);
  if (run.error.empty()) run.error = readError;
  return bareFigure("job output", run, size, counted);
}

// A port that was free a moment ago on 127.0.0.1.
int sparePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A local sshd for the run: its own host key, config and authorized key, in dir; stopped with this object.
class LocalSshd {
 public:
  explicit LocalSshd(const testing::TempDir& dir) : dir_(dir) {
    const std::string keygen = "/usr/bin/ssh-keygen";
    for (const char* key : {"host_key", "client_key"}) {
      if (runToEnd(keygen, {"-q", "-t", "ed25519", "-N", "", "-f", dir.path(key)}, dir.path("keygen.log")) != 0) {
        why_ = "ssh-keygen " + dir.path(key) + " failed: " + base::readFile(dir.path("keygen.log")).value_or("");
        return;
      }
    }
    std::filesystem::copy_file(dir.path("client_key.pub"), dir.path("authorized_keys"));
    port_ = sparePort();
    std::string config = "ListenAddress 127.0.0.1\nHostKey " + dir.path("host_key") + "\nPidFile " +
                         dir.path("sshd.pid") + "\nAuthorizedKeysFile " + dir.path("authorized_keys") +
                         "\nPermitRootLogin yes\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\nSubsystem sftp internal-sftp\nLogLevel ERROR\n";
    (void)base::writeFile(dir.path("sshd_config"), config, 0600);
    // sshd will not start without its privilege separation directory, which only a running system
    // service would otherwise have created.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    sshd_.emplace("/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", dir.path("sshd_config"), "-p", std::to_string(port_)},
                  std::map<std::string, std::string>{}, dir.path("sshd.log"));
    auto deadline = Clock::now() + 10s;
    while (!accepts(port_) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);  // sshd starting up
    if (!accepts(port_)) why_ = "sshd did not listen on 127.0.0.1:" + std::to_string(port_) + ": " + sshd_->log();
  }
  ~LocalSshd() {
    if (sshd_) {
      sshd_->signal(SIGTERM);
      sshd_->wait(10s);
    }
  }
  const std::string& why() const { return why_; }

  // scp from or to the local user's account; the time it took, or nothing on failure (with why).
  std::optional<Clock::duration> scp(const std::string& from, const std::string& to, std::string& why) {
    auto start = Clock::now();
    auto status = runToEnd("/usr/bin/scp", {"-q", "-P", std::to_string(port_), "-i", dir_.path("client_key"), "-o",
                                            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                            "BatchMode=yes", from, to},
                           dir_.path("scp.log"));
    auto took = Clock::now() - start;
    if (status == 0) return took;
    why = "scp " + from + " " + to + (status ? " exited with " + std::to_string(*status) : " timed out") + ": " +
          base::readFile(dir_.path("scp.log")).value_or("");
    return std::nullopt;
  }
  std::string remote(const std::string& path) const {
    const passwd* pw = ::getpwuid(::getuid());
    return std::string(pw ? pw->pw_name : "root") + "@127.0.0.1:" + path;
  }

 private:
  const testing::TempDir& dir_;
  int port_ = -1;
  std::string why_;
  std::optional<testing::ChildProcess> sshd_;
};

void transfers(testing::GatewayFixture& fixture, const testing::TempDir& dir, uint64_t size, bool down, bool up) {
  const std::string source = dir.path("source");
  runToEnd("/bin/sh", {"-c", "head -c " + std::to_string(size) + " /dev/urandom > " + source}, dir.path("head.log"));
  if (!std::filesystem::exists(source) || std::filesystem::file_size(source) != size) {
    std::printf("transfer: could not write the %s source file %s\n", sizeText(size).c_str(), source.c_str());
    return;
  }
  const std::string copy = dir.path("copy");
  const std::string log = dir.path("cmp.log");
  std::optional<Figure> sessionDown, sessionUp, bareDown, bareUp;
  std::optional<double> scpDown, scpUp;
  std::string why;
  {
    SessionSide session(fixture);
    if (!session.connected()) return;
    // As for scp below, the time ends with the transfer and the comparison is not part of it.
    if (down) {
      std::optional<uint64_t> n;
      sessionDown = measure(size, [&] { return (n = session.download(source, copy, why)) && *n == size; });
      if (!sessionDown || !sameFiles(source, copy, log)) {
        sessionDown.reset();
        std::printf("session download failed: %s\n", n ? "the copy differs from the source" : why.c_str());
      }
      std::filesystem::remove(copy);
    }
    if (up) {
      std::optional<uint64_t> n;
      sessionUp = measure(size, [&] { return (n = session.upload(source, copy, why)).has_value(); });
      if (!sessionUp || !sameFiles(source, copy, log)) {
        sessionUp.reset();
        std::printf("session upload failed: %s\n", n ? "the copy differs from the source" : why.c_str());
      }
      std::filesystem::remove(copy);
    }
  }
  if (down) bareDown = bareDownload(fixture.gateway().ca(), source, copy, size, log);
  if (up) bareUp = bareUpload(fixture.gateway().ca(), source, copy, size, log);
  {
    LocalSshd sshd(dir);
    if (!sshd.why().empty()) {
      std::printf("scp peer unavailable: %s\n", sshd.why().c_str());
    } else {
      if (!down) {
      } else if (auto took = sshd.scp(sshd.remote(source), copy, why); took && sameFiles(source, copy, log)) {
        scpDown = mbPerSecond(size, *took);
      } else {
        std::printf("scp download failed: %s\n", took ? "the copy differs from the source" : why.c_str());
      }
      std::filesystem::remove(copy);
      if (!up) {
      } else if (auto took = sshd.scp(source, sshd.remote(copy), why); took && sameFiles(source, copy, log)) {
        scpUp = mbPerSecond(size, *took);
      } else {
        std::printf("scp upload failed: %s\n", took ? "the copy differs from the source" : why.c_str());
      }
      std::filesystem::remove(copy);
    }
  }
  std::filesystem::remove(source);
  auto line = [&](const char* what, std::optional<Figure> session, std::optional<double> peer,
                  std::optional<Figure> bare) {
    Figure s = session.value_or(Figure{}), b = bare.value_or(Figure{});
    double p = peer.value_or(0);
    std::printf("%s %s: session %.0f MB/s, scp %.0f MB/s (ratio %.2f); bare pipeline %.0f MB/s (ratio to scp %.2f); "
                "CPU s per GiB, both ends: session %.1f, bare pipeline %.1f\n",
                what, sizeText(size).c_str(), s.mbPerSecond, p, ratio(s.mbPerSecond, p), b.mbPerSecond,
                ratio(b.mbPerSecond, p), s.cpuPerGiB, b.cpuPerGiB);
  };
  if (down) line("download", sessionDown, scpDown, bareDown);
  if (up) line("upload", sessionUp, scpUp, bareUp);
}

// A job writing size bytes of what source makes, against the same bytes through a plain pipe.
void jobOutput(testing::GatewayFixture& fixture, const testing::TempDir& dir, uint64_t size, const char* what,
               const std::string& source) {
  const std::string command = "head -c " + std::to_string(size) + " /dev/zero" + source;
  std::optional<Figure> session;
  std::string why;
  {
    SessionSide side(fixture);
    if (!side.connected()) return;
    std::optional<uint64_t> n;
    session = measure(size, [&] { return (n = side.job(command, why)) && *n == size; });
    if (!session) {
      std::printf("job output failed: %s\n", n ? ("received " + std::to_string(*n) + " bytes").c_str() : why.c_str());
    }
  }
  Figure s = session.value_or(Figure{});
  Figure b = bareJobOutput(fixture.gateway().ca(), command, size).value_or(Figure{});
  auto start = Clock::now();
  auto status = runToEnd("/bin/sh", {"-c", command + " | cat > /dev/null"}, dir.path("pipe.log"));
  double pipe = status == 0 ? mbPerSecond(size, Clock::now() - start) : 0;
  std::printf("job output %s, %s: session %.0f MB/s, pipe %.0f MB/s (ratio %.2f); bare pipeline %.0f MB/s; "
              "CPU s per GiB, both ends: session %.1f, bare pipeline %.1f\n",
              sizeText(size).c_str(), what, s.mbPerSecond, pipe, ratio(s.mbPerSecond, pipe), b.mbPerSecond,
              s.cpuPerGiB, b.cpuPerGiB);
}

}  // namespace

int main(int argc, char** argv) {
  base::keepFreedMemoryForReuse();  // as the agent's main does; the session runs in this process
  uint64_t size = 1ull << 30;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-mib=", 0) == 0) size = std::stoull(arg.substr(5)) << 20;
    if (arg.rfind("-only=", 0) == 0) only = arg.substr(6);
  }
  testing::GatewayFixture fixture;
  testing::TempDir dir;
  if (only.empty() || only == "download" || only == "upload") {
    transfers(fixture, dir, size, only != "upload", only != "download");
  }
  if (only.empty() || only == "job") {
    // Zero bytes travel as six-character escapes; printable ones as themselves.
    jobOutput(fixture, dir, size, "zero bytes", "");
    jobOutput(fixture, dir, size, "printable bytes", " | tr '\\0' y");
  }
  return 0;
}
