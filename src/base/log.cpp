#include "base/log.h"

#include <ctime>
#include <mutex>

#include "base/log_output.h"

namespace kelto::base::log {
namespace {

struct Sink {
  std::mutex mu;
  detail::Output out = detail::standardError();
  Clock clock = Clock::Utc;
};

Sink& sink() {
  static Sink s;
  return s;
}

std::string format(std::time_t now, Clock clock) {
  std::tm tm = detail::brokenDown(now, clock);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void setClock(Clock clock) {
  std::lock_guard lock(sink().mu);
  sink().clock = clock;
}

Result<void> toFile(const std::string& path) {
  auto out = detail::openForAppend(path);
  if (!out) return fail(out.error());
  std::lock_guard lock(sink().mu);
  if (sink().out != detail::standardError()) detail::close(sink().out);
  sink().out = *out;
  return {};
}

void toStderr() {
  std::lock_guard lock(sink().mu);
  if (sink().out != detail::standardError()) detail::close(sink().out);
  sink().out = detail::standardError();
}

std::string timestamp() {
  Clock clock;
  {
    std::lock_guard lock(sink().mu);
    clock = sink().clock;
  }
  return format(std::time(nullptr), clock);
}

void print(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::lock_guard lock(sink().mu);
  std::string line = format(std::time(nullptr), sink().clock);
  line.append(message).push_back('\n');
  detail::writeAll(sink().out, line);
}

}  // namespace kelto::base::log
