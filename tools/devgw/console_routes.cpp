#include "devgw/console_routes.h"

#include <cstdio>

#include "base/log.h"
#include "base/quote.h"

namespace kelto::devgw {

namespace {

using base::fail;
using base::str;
using Clock = std::chrono::steady_clock;

// A terminal has answered what was typed once its output pauses this long.
constexpr std::chrono::milliseconds kSettle{300};

std::string cleanLine(std::string_view raw) {
  std::string line;
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r') continue;
    if (u < 0x20 && c != '\t') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      line += escape;
    } else if (u == 0x7f) {
      line += "\\x7f";
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

std::string jsonText(const base::Json& frame, const char* key) {
  auto it = frame.find(key);
  return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> LineBuffer::add(std::string_view data) {
  partial_.append(data);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
    lines.push_back(cleanLine(std::string_view(partial_).substr(start, nl - start)));
    start = nl + 1;
  }
  partial_.erase(0, start);
  return lines;
}

std::optional<std::string> LineBuffer::flush() {
  std::string rest = cleanLine(partial_);
  partial_.clear();
  if (rest.empty()) return std::nullopt;
  return rest;
}

void Mailbox::deliver(const base::Json& frame) {
  {
    std::lock_guard lock(mu_);
    frames_.push_back(frame);
  }
  arrived_.notify_all();
}

void Mailbox::end(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) ended_ = why;
  }
  arrived_.notify_all();
}

base::Result<base::Json> Mailbox::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  arrived_.wait_for(lock, timeout, [this] { return !frames_.empty() || ended_; });
  if (!frames_.empty()) {
    base::Json frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }
  if (ended_) return fail(*ended_);
  return fail("no answer within " + base::durationText(timeout));
}

bool Mailbox::hasFrame() const {
  std::lock_guard lock(mu_);
  return !frames_.empty();
}

TerminalView::TerminalView(std::string sessionId, ConsolePrinter print)
    : sessionId_(std::move(sessionId)), print_(std::move(print)) {}

void TerminalView::printLines(const std::vector<std::string>& lines, const char* mark) {
  for (const std::string& line : lines) print_(mark + line);
}

void TerminalView::deliver(const base::Json& frame) {
  const std::string type = jsonText(frame, "type");
  if (type == "term_stdout" || type == "term_stderr") {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mu_);
      lines = out_.add(jsonText(frame, "data"));
    }
    // Frames come from the io thread alone, so printing outside the lock keeps their order.
    printLines(lines, type == "term_stderr" ? "! " : "| ");
    {
      std::lock_guard lock(mu_);
      ++outputs_;
    }
    changed_.notify_all();
    return;
  }
  if (type != "term_exit") return;
  auto code = frame.find("exitCode");
  std::int64_t exitCode = code != frame.end() && code->is_number_integer() ? code->get<std::int64_t>() : -1;
  std::optional<std::string> rest;
  {
    std::lock_guard lock(mu_);
    rest = out_.flush();
  }
  if (rest) print_("| " + *rest);
  print_(str("terminal ", sessionId_, " exited with code ", exitCode));
  {
    std::lock_guard lock(mu_);
    exitCode_ = exitCode;
  }
  changed_.notify_all();
}

void TerminalView::end(const std::string& why) {
  std::optional<std::string> rest;
  {
    std::lock_guard lock(mu_);
    if (ended_ || exitCode_) return;
    ended_ = why;
    rest = out_.flush();
  }
  if (rest) print_("| " + *rest);
  changed_.notify_all();
}

std::uint64_t TerminalView::outputs() const {
  std::lock_guard lock(mu_);
  return outputs_;
}

base::Result<void> TerminalView::awaitAnswer(std::uint64_t before, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto over = [this] { return exitCode_.has_value() || ended_.has_value(); };
  if (!changed_.wait_for(lock, timeout, [&] { return outputs_ > before || over(); })) {
    return fail(str("no output from terminal ", sessionId_, " within ", base::durationText(timeout)));
  }
  // Output that keeps coming (a program that never stops printing) ends the wait at the time-out.
  const auto deadline = Clock::now() + timeout;
  while (!over() && Clock::now() < deadline) {
    const std::uint64_t seen = outputs_;
    if (!changed_.wait_for(lock, kSettle, [&] { return outputs_ != seen || over(); })) break;
  }
  // An exit is an answer too (to "exit", say); its line has been printed already.
  if (ended_ && !exitCode_) return fail(*ended_);
  return {};
}

base::Result<std::int64_t> TerminalView::awaitExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return exitCode_.has_value() || ended_.has_value(); });
  if (exitCode_) return *exitCode_;
  if (ended_) return fail(*ended_);
  return fail(str("terminal ", sessionId_, " did not exit within ", base::durationText(timeout)));
}

namespace {

// Longest signal text the console prints on one line.
constexpr std::size_t kSignalLineLimit = 160;

std::string shortened(std::string text) {
  if (text.size() <= kSignalLineLimit) return text;
  std::size_t cut = kSignalLineLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

}  // namespace

std::string describeSdp(std::string_view sdp) {
  std::string text = str(sdp.size(), " bytes");
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("m=")) text += ", " + cleanLine(line);
    start = end + 1;
  }
  return text;
}

ScreenView::ScreenView(std::string sessionId, ConsolePrinter print)
    : sessionId_(std::move(sessionId)), print_(std::move(print)) {}

void ScreenView::deliver(const base::Json& frame) {
  if (jsonText(frame, "type") != "signal") return;
  auto signal = frame.find("signal");
  if (signal == frame.end() || !signal->is_object()) {
    print_(str("screen ", sessionId_, " signal: ", shortened(base::dumpJson(frame))));
    return;
  }
  const std::string kind = jsonText(*signal, "kind");
  if (kind == "offer") {
    print_(str("screen ", sessionId_, " offer: ", describeSdp(jsonText(*signal, "sdp"))));
    {
      std::lock_guard lock(mu_);
      offered_ = true;
    }
    changed_.notify_all();
    return;
  }
  auto candidate = signal->find("candidate");
  if (kind == "ice" && candidate != signal->end() && candidate->is_object()) {
    print_(str("screen ", sessionId_, " candidate: ", shortened(cleanLine(jsonText(*candidate, "candidate")))));
    return;
  }
  print_(str("screen ", sessionId_, " signal: ", shortened(base::dumpJson(*signal))));
}

void ScreenView::end(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = why;
  }
  changed_.notify_all();
  print_(str("screen ", sessionId_, " ended: ", why));
}

base::Result<void> ScreenView::awaitOffer(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return offered_ || ended_.has_value(); });
  if (offered_) return {};
  if (ended_) return fail(*ended_);
  return fail(str("no offer from the agent within ", base::durationText(timeout)));
}

}  // namespace kelto::devgw
