#include "terminal/manager.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "terminal/pty.h"

namespace kelto::terminal {

namespace {

constexpr std::size_t kReadBufferSize = 4096;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

base::Unexpected splitError(std::string_view text, std::string_view why) {
  return base::fail(base::str("split shell text ", base::quote(text), ": ", why));
}

}  // namespace

base::Result<std::vector<std::string>> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;  // set by quotes too, so '' is a word of its own
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isBlank(c)) {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
    } else if (c == '\'') {
      auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return splitError(text, "unterminated single quote");
      word.append(text.substr(i + 1, end - i - 1));
      inWord = true;
      i = end;
    } else if (c == '"') {
      inWord = true;
      for (++i;; ++i) {
        if (i >= text.size()) return splitError(text, "unterminated double quote");
        char d = text[i];
        if (d == '"') break;
        if (d == '\\' && i + 1 < text.size() && std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
          ++i;
          if (text[i] != '\n') word += text[i];
        } else {
          word += d;
        }
      }
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return splitError(text, "trailing backslash");
      ++i;
      // A backslash before a line feed joins lines and yields nothing.
      if (text[i] != '\n') {
        word += text[i];
        inWord = true;
      }
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

struct Manager::Terminal {
  std::unique_ptr<PtyProcess> pty;
  base::Registration watcher;
  std::atomic<bool> inputFailing{false};
};

struct Manager::Table {
  std::mutex mu;
  std::condition_variable idle;
  std::map<std::string, std::shared_ptr<Terminal>> sessions;
  // Every terminal whose output task has not finished, also those replaced in sessions.
  std::set<std::shared_ptr<Terminal>> live;
};

Manager::Manager() : table_(std::make_shared<Table>()) {}

Manager::~Manager() {
  std::vector<std::shared_ptr<Terminal>> running;
  {
    std::lock_guard lock(table_->mu);
    running.assign(table_->live.begin(), table_->live.end());
  }
  for (auto& t : running) t->pty->kill();
  running.clear();
  std::unique_lock lock(table_->mu);
  table_->idle.wait(lock, [&] { return table_->live.empty(); });
}

void Manager::start(const base::ContextPtr& ctx, const std::string& sessionId, const std::string& shell,
                    const std::string& /*runAs*/, OutputFn output) {
  auto pty = openPty(shell);
  if (!pty) {
    output(Output{.stream = {}, .data = {}, .exit = true, .exitCode = -1});
    return;
  }
  auto terminal = std::make_shared<Terminal>();
  terminal->pty = std::move(*pty);
  {
    std::lock_guard lock(table_->mu);
    table_->sessions[sessionId] = terminal;
    table_->live.insert(terminal);
  }
  terminal->watcher = ctx->onDone([weak = std::weak_ptr<Terminal>(terminal)] {
    if (auto t = weak.lock()) t->pty->kill();
  });
  try {
    std::thread(runOutput, table_, sessionId, terminal, std::move(output)).detach();
  } catch (const std::system_error&) {
    // Without a task of its own the terminal is ended here, still with its one exit report.
    terminal->pty->kill();
    runOutput(table_, sessionId, std::move(terminal), std::move(output));
  }
}

void Manager::runOutput(std::shared_ptr<Table> table, std::string sessionId, std::shared_ptr<Terminal> terminal,
                        OutputFn output) {
  std::array<char, kReadBufferSize> buf;
  for (;;) {
    auto n = terminal->pty->read(buf);
    if (!n || *n == 0) break;
    output(Output{.stream = "stdout", .data = std::string(buf.data(), *n), .exit = false, .exitCode = 0});
  }
  std::int64_t exitCode = terminal->pty->wait();
  terminal->watcher.release();
  {
    std::lock_guard lock(table->mu);
    // A later start under the same id owns the entry now; it is not this terminal's to remove.
    auto it = table->sessions.find(sessionId);
    if (it != table->sessions.end() && it->second == terminal) table->sessions.erase(it);
  }
  output(Output{.stream = {}, .data = {}, .exit = true, .exitCode = exitCode});
  // The caller's callback must be gone before the manager can see this task as finished.
  output = nullptr;
  {
    std::lock_guard lock(table->mu);
    table->live.erase(terminal);
    table->idle.notify_all();
  }
}

std::shared_ptr<Manager::Terminal> Manager::find(const std::string& sessionId) const {
  std::lock_guard lock(table_->mu);
  auto it = table_->sessions.find(sessionId);
  return it == table_->sessions.end() ? nullptr : it->second;
}

void Manager::writeStdin(const std::string& sessionId, const std::string& data) {
  auto t = find(sessionId);
  if (!t) return;
  // Not reported to the gateway; input that is lost is worth a line in the log, once for each run of
  // failed writes, so that a gateway typing on into a stuck terminal does not fill the log.
  auto written = t->pty->write(data);
  if (!written && !t->inputFailing.exchange(true)) {
    base::log::print("kelto-agent: terminal " + base::quote(sessionId) + ": " + written.error().message());
  } else if (written) {
    t->inputFailing = false;
  }
}

void Manager::resize(const std::string& sessionId, std::uint16_t cols, std::uint16_t rows) {
  if (auto t = find(sessionId)) (void)t->pty->resize(cols, rows);
}

void Manager::stop(const std::string& sessionId) {
  if (auto t = find(sessionId)) t->pty->kill();
}

}  // namespace kelto::terminal
