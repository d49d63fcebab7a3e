#include "services.h"

#include "exec/exec.h"
#include "fs/runner.h"
#include "remote/manager.h"
#include "terminal/manager.h"

namespace kelto::agent {
namespace {

class Terminals : public transport::TerminalRunner {
 public:
  void start(const base::ContextPtr& ctx, const std::string& sessionId, const std::string& shell,
             const std::string& runAs, std::function<void(const transport::TerminalOutput&)> output) override {
    manager_.start(ctx, sessionId, shell, runAs, std::move(output));
  }
  void writeStdin(const std::string& sessionId, const std::string& data) override { manager_.writeStdin(sessionId, data); }
  void resize(const std::string& sessionId, std::uint16_t cols, std::uint16_t rows) override {
    manager_.resize(sessionId, cols, rows);
  }
  void stop(const std::string& sessionId) override { manager_.stop(sessionId); }

 private:
  terminal::Manager manager_;
};

class Files : public transport::FSRunner {
 public:
  void cancel(const std::string& opId) override { runner_.cancel(opId); }
  std::optional<base::Error> closeWrite(const std::string& opId) override { return runner_.closeWrite(opId); }
  base::Result<std::vector<transport::Entry>> list(const std::string& path) override { return runner_.list(path); }
  std::optional<base::Error> openWrite(const std::string& opId, const std::string& path) override {
    return runner_.openWrite(opId, path);
  }
  std::optional<base::Error> read(const std::string& opId, const std::string& path, const ChunkFn& chunk) override {
    return runner_.read(opId, path, chunk);
  }
  std::vector<std::string> roots() override { return runner_.roots(); }
  std::optional<base::Error> writeChunk(const std::string& opId, std::string_view bytes) override {
    return runner_.writeChunk(opId, bytes);
  }

 private:
  fs::Runner runner_;
};

class RemoteSessions : public transport::RemoteRunner {
 public:
  void start(const base::ContextPtr& ctx, const std::string& sessionId, const std::string& iceServersJson,
             Emit emit) override {
    manager_.start(ctx, sessionId, iceServersJson, std::move(emit));
  }
  void signal(const std::string& sessionId, const std::string& signalJson) override {
    manager_.signal(sessionId, signalJson);
  }
  void stop(const std::string& sessionId) override { manager_.stop(sessionId); }

 private:
  remote::Manager manager_;
};

}  // namespace

void addHostServices(transport::Config& cfg) {
  cfg.runJob = exec::run;
  cfg.terminal = std::make_shared<Terminals>();
  cfg.fs = std::make_shared<Files>();
  cfg.remote = std::make_shared<RemoteSessions>();
}

}  // namespace kelto::agent
