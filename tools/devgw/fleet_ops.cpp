#include "devgw/fleet_ops.h"

#include <cstring>

#include "base/base64.h"
#include "base/log.h"
#include "base/quote.h"

namespace kelto::devgw {

namespace {

using base::fail;
using base::Json;
using base::str;

constexpr std::size_t kChunkSize = 64 * 1024;

std::string textOf(const Json& frame, const char* key) {
  auto it = frame.find(key);
  return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t intOf(const Json& frame, const char* key, std::int64_t fallback) {
  auto it = frame.find(key);
  return it != frame.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

std::string frame(Json value) { return base::dumpJson(value); }

FleetResult failed(FleetOutcome outcome, std::string error, Json fields = Json::object()) {
  return FleetResult{outcome, std::move(error), std::move(fields), 0};
}

// Keeps the first kFleetOutputLimit bytes of a stream and remembers that more came.
struct Capped {
  std::string text;
  bool truncated = false;
  void add(const std::string& data) {
    const std::size_t room = kFleetOutputLimit - std::min(kFleetOutputLimit, text.size());
    if (data.size() > room) truncated = true;
    text.append(data, 0, std::min(room, data.size()));
  }
};

class JobOp final : public FleetOp {
 public:
  JobOp(std::string id, std::string command) : id_(std::move(id)), command_(std::move(command)) {}
  std::vector<std::string> start() override {
    return {frame(Json{{"type", "job"}, {"jobId", id_}, {"command", command_}})};
  }
  FleetStep onFrame(const Json& in) override {
    const std::string type = textOf(in, "type");
    if (type == "job_output") {
      (textOf(in, "stream") == "stderr" ? err_ : out_).add(textOf(in, "data"));
      return {};
    }
    if (type != "job_result") return {};
    Json fields{{"exitCode", intOf(in, "exitCode", -1)}, {"stdout", out_.text}, {"stderr", err_.text}};
    if (out_.truncated || err_.truncated) fields["truncated"] = true;
    const std::string error = textOf(in, "error");
    if (!error.empty()) return {{}, failed(FleetOutcome::Error, error, std::move(fields))};
    return {{}, FleetResult{FleetOutcome::Ok, "", std::move(fields), 0}};
  }
  // Jobs have no cancel frame: a job ends with its command or with the session.
  std::vector<std::string> abandon() override { return {}; }

 private:
  std::string id_;
  std::string command_;
  Capped out_, err_;
};

// Opens a terminal, types one line, waits for the text it should print, then stops it.
class TermOp final : public FleetOp {
 public:
  TermOp(std::string id, std::string shell, std::string input, std::string expect)
      : id_(std::move(id)), shell_(std::move(shell)), input_(std::move(input)), expect_(std::move(expect)) {}
  std::vector<std::string> start() override {
    return {frame(Json{{"type", "term_start"}, {"sessionId", id_}, {"shell", shell_}}),
            frame(Json{{"type", "term_stdin"}, {"sessionId", id_}, {"data", input_ + "\n"}})};
  }
  FleetStep onFrame(const Json& in) override {
    const std::string type = textOf(in, "type");
    if (type == "term_stdout" || type == "term_stderr") {
      const std::size_t before = output_.size();
      output_ += textOf(in, "data");
      const std::size_t from = before >= expect_.size() ? before - expect_.size() + 1 : 0;
      FleetStep step;
      if (!stopping_ && output_.find(expect_, from) != std::string::npos) {
        stopping_ = true;
        step.frames.push_back(stopFrame());
      }
      // Only the end is kept: what is looked for may straddle two pieces.
      if (output_.size() > kFleetOutputLimit) output_.erase(0, output_.size() - kFleetOutputLimit);
      return step;
    }
    if (type != "term_exit") return {};
    exited_ = true;
    const std::int64_t code = intOf(in, "exitCode", -1);
    Json fields{{"exitCode", code}, {"output", output_}};
    if (!stopping_) {
      return {{}, failed(FleetOutcome::Error, str("terminal ended with code ", code, " before printing ",
                                                  base::quote(expect_)), std::move(fields))};
    }
    return {{}, FleetResult{FleetOutcome::Ok, "", std::move(fields), 0}};
  }
  std::vector<std::string> abandon() override {
    if (exited_) return {};
    return {stopFrame()};
  }

 private:
  std::string stopFrame() const { return frame(Json{{"type", "term_stop"}, {"sessionId", id_}}); }

  std::string id_, shell_, input_, expect_;
  std::string output_;
  bool stopping_ = false;
  bool exited_ = false;
};

class ListOp final : public FleetOp {
 public:
  ListOp(std::string id, std::string path) : id_(std::move(id)), path_(std::move(path)) {}
  std::vector<std::string> start() override {
    return {frame(Json{{"type", "fs_list"}, {"opId", id_}, {"path", path_}})};
  }
  FleetStep onFrame(const Json& in) override {
    if (textOf(in, "type") != "fs_result") return {};
    if (auto error = textOf(in, "error"); !error.empty()) return {{}, failed(FleetOutcome::Error, error)};
    Json names = Json::array();
    if (auto entries = in.find("entries"); entries != in.end() && entries->is_array()) {
      for (const Json& entry : *entries) names.push_back(entry.is_object() ? textOf(entry, "name") : "");
    }
    return {{}, FleetResult{FleetOutcome::Ok, "", Json{{"entries", std::move(names)}}, 0}};
  }
  std::vector<std::string> abandon() override { return {}; }

 private:
  std::string id_, path_;
};

class GetOp final : public FleetOp {
 public:
  GetOp(std::string id, std::string path, std::size_t maxBytes)
      : id_(std::move(id)), path_(std::move(path)), maxBytes_(maxBytes) {}
  std::vector<std::string> start() override {
    return {frame(Json{{"type", "fs_read"}, {"opId", id_}, {"path", path_}})};
  }
  FleetStep onFrame(const Json& in) override {
    const std::string type = textOf(in, "type");
    if (type == "fs_chunk") return onChunk(in);
    if (type != "fs_end") return {};
    ended_ = true;
    if (auto error = textOf(in, "error"); !error.empty() && !problem_) problem_ = error;
    if (problem_) return {{}, failed(FleetOutcome::Error, *problem_)};
    return {{}, FleetResult{FleetOutcome::Ok, "", Json{{"size", data_.size()}, {"data", base::base64Encode(data_)}}, 0}};
  }
  std::vector<std::string> abandon() override {
    if (ended_) return {};
    return {cancelFrame()};
  }

 private:
  // A bad chunk cancels the read; the answer waits for its fs_end, so that no frame of it comes late.
  FleetStep onChunk(const Json& in) {
    if (problem_) return {};
    const std::int64_t seq = intOf(in, "seq", -1);
    auto bytes = base::base64Decode(textOf(in, "data"));
    if (seq != nextSeq_) {
      problem_ = str("chunk ", seq, " arrived where ", nextSeq_, " was due");
    } else if (!bytes) {
      problem_ = str("chunk ", seq, ": ", bytes.error().message());
    } else if (data_.size() + bytes->size() > maxBytes_) {
      problem_ = str("the file is larger than ", maxBytes_, " bytes");
    } else {
      data_ += *bytes;
      ++nextSeq_;
      return {};
    }
    return {{cancelFrame()}, std::nullopt};
  }
  std::string cancelFrame() const { return frame(Json{{"type", "fs_cancel"}, {"opId", id_}}); }

  std::string id_, path_;
  std::size_t maxBytes_;
  std::string data_;
  std::int64_t nextSeq_ = 0;
  std::optional<std::string> problem_;
  bool ended_ = false;
};

// The agent answers an open or a chunk only when it fails, and the end always: success is one
// fs_result without an error, after everything was written.
class PutOp final : public FleetOp {
 public:
  PutOp(std::string id, std::string path, std::string data)
      : id_(std::move(id)), path_(std::move(path)), data_(std::move(data)) {}
  std::vector<std::string> start() override {
    std::vector<std::string> frames{frame(Json{{"type", "fs_write"}, {"opId", id_}, {"path", path_}})};
    std::int64_t seq = 0;
    for (std::size_t at = 0; at < data_.size(); at += kChunkSize, ++seq) {
      const std::string_view piece = std::string_view(data_).substr(at, kChunkSize);
      frames.push_back(frame(Json{{"type", "fs_chunk"}, {"opId", id_}, {"seq", seq}, {"data", base::base64Encode(piece)}}));
    }
    chunks_ = static_cast<int>(seq);
    frames.push_back(endFrame());
    return frames;
  }
  FleetStep onFrame(const Json& in) override {
    if (textOf(in, "type") != "fs_result") return {};
    answered_ = true;
    if (auto error = textOf(in, "error"); !error.empty()) {
      // An early failure is followed by the answers to the later chunks and to the end.
      FleetResult result = failed(FleetOutcome::Error, error);
      result.trailing = chunks_ + 1;
      return {{}, std::move(result)};
    }
    return {{}, FleetResult{FleetOutcome::Ok, "", Json{{"size", data_.size()}}, 0}};
  }
  // The end closes a write session the agent may still hold open.
  std::vector<std::string> abandon() override {
    if (answered_) return {};
    return {endFrame()};
  }

 private:
  std::string endFrame() const { return frame(Json{{"type", "fs_write_end"}, {"opId", id_}}); }

  std::string id_, path_, data_;
  int chunks_ = 0;
  bool answered_ = false;
};

base::Result<std::string> requiredText(const Json& request, const char* key) {
  std::string value;
  base::JsonBinder binder(request);
  binder.text(key, value);
  if (!binder.ok()) return fail(binder.error()->message());
  if (value.empty()) return fail(str("missing ", key));
  return value;
}

}  // namespace

const char* outcomeName(FleetOutcome outcome) {
  switch (outcome) {
    case FleetOutcome::Ok: return "ok";
    case FleetOutcome::Error: return "error";
    case FleetOutcome::Refused: return "refused";
    case FleetOutcome::Unreachable: return "unreachable";
    case FleetOutcome::Disconnected: return "disconnected";
    case FleetOutcome::Timeout: return "timeout";
  }
  return "unknown";
}

bool isFinalFrameType(const std::string& type) {
  return type == "job_result" || type == "term_exit" || type == "fs_result" || type == "fs_end";
}

const char* requestIdKey(const std::string& type) {
  if (type == "job_output" || type == "job_result") return "jobId";
  if (type == "term_stdout" || type == "term_stderr" || type == "term_exit") return "sessionId";
  if (type == "fs_result" || type == "fs_chunk" || type == "fs_end") return "opId";
  return "";
}

base::Result<std::unique_ptr<FleetOp>> makeFleetOp(const Json& request, const std::string& frameId) {
  std::string op, shell;
  std::int64_t maxBytes = static_cast<std::int64_t>(kFleetGetDefault);
  base::JsonBinder binder(request);
  binder.text("op", op).text("shell", shell).integer("maxBytes", maxBytes);
  if (!binder.ok()) return fail(binder.error()->message());
  if (op == "job") {
    auto command = requiredText(request, "command");
    if (!command) return fail(command.error());
    return std::make_unique<JobOp>(frameId, std::move(*command));
  }
  if (op == "term") {
    auto input = requiredText(request, "input");
    if (!input) return fail(input.error());
    auto expect = requiredText(request, "expect");
    if (!expect) return fail(expect.error());
    return std::make_unique<TermOp>(frameId, std::move(shell), std::move(*input), std::move(*expect));
  }
  if (op == "ls" || op == "get" || op == "put") {
    auto path = requiredText(request, "path");
    if (!path) return fail(path.error());
    if (op == "ls") return std::make_unique<ListOp>(frameId, std::move(*path));
    if (op == "get") {
      if (maxBytes < 1 || maxBytes > static_cast<std::int64_t>(kFleetGetLimit)) {
        return fail(str("maxBytes must be from 1 to ", kFleetGetLimit));
      }
      return std::make_unique<GetOp>(frameId, std::move(*path), static_cast<std::size_t>(maxBytes));
    }
    std::string encoded;
    base::JsonBinder data(request);
    data.text("data", encoded);
    if (!data.ok()) return fail(data.error()->message());
    if (encoded.size() > kFleetPutLimit / 3 * 4 + 4) return fail(str("data is larger than ", kFleetPutLimit, " bytes"));
    auto bytes = base::base64Decode(encoded);
    if (!bytes) return fail("data: " + bytes.error().message());
    return std::make_unique<PutOp>(frameId, std::move(*path), std::move(*bytes));
  }
  if (op.empty()) return fail("missing op");
  return fail(str("unknown op ", base::quote(op), " (job, term, ls, get or put)"));
}

}  // namespace kelto::devgw
