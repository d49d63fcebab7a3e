#include "ledger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log.h"

namespace kelto::fleet {

using base::str;

namespace {

std::string fixed(double value, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::int64_t percentile(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace

void OpCounts::add(const OpCounts& o) {
  sent += o.sent;
  ok += o.ok;
  error += o.error;
  killed += o.killed;
  lost += o.lost;
  duplicate += o.duplicate;
  wrong += o.wrong;
  late += o.late;
}

void RequestLedger::sent(const std::string& op) { ++ops_[op].sent; }

void RequestLedger::ended(const std::string& op, End end, std::int64_t ms, const std::string& reason) {
  OpCounts& c = ops_[op];
  switch (end) {
    case End::Ok:
      ++c.ok;
      okMs_[op].push_back(ms);
      return;
    case End::Error: ++c.error; break;
    case End::Killed: ++c.killed; break;
    case End::Lost: ++c.lost; break;
    case End::Wrong: ++c.wrong; break;
  }
  if (end != End::Killed) ++reasons_[str(op, ": ", reason)];
}

void RequestLedger::duplicate(const std::string& op) { ++ops_[op].duplicate; }
void RequestLedger::late(const std::string& op) { ++ops_[op].late; }

void RequestLedger::protocolError(const std::string& text) {
  ++protocolErrors_;
  base::log::print("fleet: the gateway refused a line of the soak: " + text);
}

OpCounts RequestLedger::total() const {
  OpCounts t;
  for (const auto& [op, c] : ops_) t.add(c);
  return t;
}

std::string RequestLedger::summary() const {
  OpCounts t = total();
  return str("sent ", t.sent, ", ok ", t.ok, ", error ", t.error, ", killed ", t.killed, ", LOST ", t.lost,
             ", DUPLICATE ", t.duplicate, ", wrong ", t.wrong);
}

std::vector<std::string> RequestLedger::report() const {
  std::vector<std::string> lines;
  lines.push_back("requests      sent       ok    error   killed     LOST DUPLICATE  wrong   late   ok ms p50/p99/max");
  auto row = [&](const std::string& name, const OpCounts& c, const std::vector<std::int64_t>& ms) {
    lines.push_back(str(pad(name, 8), pad(str(c.sent), 10), pad(str(c.ok), 9), pad(str(c.error), 9),
                        pad(str(c.killed), 9), pad(str(c.lost), 9), pad(str(c.duplicate), 10), pad(str(c.wrong), 7),
                        pad(str(c.late), 7), "   ", percentile(ms, 0.5), "/", percentile(ms, 0.99), "/",
                        percentile(ms, 1.0)));
  };
  std::vector<std::int64_t> all;
  for (const auto& [op, c] : ops_) {
    auto it = okMs_.find(op);
    const std::vector<std::int64_t> none;
    const auto& ms = it != okMs_.end() ? it->second : none;
    row(op, c, ms);
    all.insert(all.end(), ms.begin(), ms.end());
  }
  row("all", total(), all);
  const OpCounts t = total();
  const std::int64_t ended = t.ok + t.error + t.killed + t.lost + t.wrong;
  lines.push_back(str("every request ended once: ", ended == t.sent ? "yes" : "NO", " (", ended, " ends of ", t.sent,
                      " sent); LOST ", t.lost, " and DUPLICATE ", t.duplicate,
                      t.lost == 0 && t.duplicate == 0 ? " as they must be" : ": a FAULT"));
  if (strays_ || afterLost_ || protocolErrors_) {
    lines.push_back(str("also: ", strays_, " frames for requests of an earlier gateway, ", afterLost_,
                        " answers after their deadline, ", protocolErrors_, " lines the gateway refused"));
  }
  if (!reasons_.empty()) {
    std::vector<std::pair<std::int64_t, std::string>> byCount;
    for (const auto& [why, n] : reasons_) byCount.emplace_back(n, why);
    std::sort(byCount.rbegin(), byCount.rend());
    lines.push_back("what failed (most frequent first):");
    for (std::size_t i = 0; i < byCount.size() && i < 12; ++i) {
      lines.push_back(str("  ", pad(str(byCount[i].first), 7), "  ", byCount[i].second));
    }
  }
  return lines;
}

void StormWatch::killed(std::int64_t unixMs, int agentsUp, double runMinute) {
  storms_.push_back(Storm{runMinute, unixMs, 0, agentsUp, {}});
}

void StormWatch::restarted(std::int64_t unixMs) {
  if (!storms_.empty() && storms_.back().restartMs == 0) storms_.back().restartMs = unixMs;
}

void StormWatch::agentUp(int agent, std::int64_t unixMs) {
  if (storms_.empty()) return;
  storms_.back().back.emplace(agent, unixMs);
}

bool StormWatch::allBack() const {
  return storms_.empty() || static_cast<int>(storms_.back().back.size()) >= storms_.back().expected;
}

std::vector<std::string> StormWatch::report() const {
  std::vector<std::string> lines;
  int n = 0;
  for (const Storm& s : storms_) {
    ++n;
    std::vector<std::int64_t> times;
    for (const auto& [agent, at] : s.back) times.push_back(at);
    std::sort(times.begin(), times.end());
    // The most authentications within any one second.
    std::size_t peak = 0;
    for (std::size_t i = 0, j = 0; j < times.size(); ++j) {
      while (times[j] - times[i] >= 1000) ++i;
      peak = std::max(peak, j - i + 1);
    }
    std::string line = str("storm ", n, " (gateway killed at minute ", fixed(s.minute), ", ", s.expected,
                           " agents up): new gateway ready after ",
                           s.restartMs ? fixed((s.restartMs - s.killMs) / 1000.0, 2) + " s" : "never", "; ");
    if (times.empty()) {
      lines.push_back(line + "no agent came back");
      continue;
    }
    line += str("first agent back ", fixed((times.front() - s.killMs) / 1000.0, 2), " s after the kill, peak ",
                peak, " authentications/s, ");
    if (static_cast<int>(times.size()) >= s.expected) {
      line += str("all back ", fixed((times.back() - s.killMs) / 1000.0, 2), " s after the kill (",
                  fixed((times.back() - (s.restartMs ? s.restartMs : s.killMs)) / 1000.0, 2), " s after the restart)");
    } else {
      line += str("only ", times.size(), " of ", s.expected, " back by the end: a STUCK reconnect");
    }
    lines.push_back(line);
  }
  return lines;
}

std::string mib(long kib) { return kib < 0 ? "?" : fixed(static_cast<double>(kib) / 1024.0, 1); }

std::string spread(const std::vector<ProcessStats>& stats, long ProcessStats::*field) {
  std::vector<long> values;
  for (const ProcessStats& s : stats) {
    if (s.*field >= 0) values.push_back(s.*field);
  }
  if (values.empty()) return "?";
  std::sort(values.begin(), values.end());
  return str("median ", mib(values[values.size() / 2]), " MiB, max ", mib(values.back()), " MiB");
}

std::vector<std::string> MemoryBook::report(double baselineMinute) const {
  std::vector<std::string> lines;
  if (samples_.size() < 2) {
    lines.push_back("memory: fewer than two samples, nothing to compare");
    return lines;
  }
  const Footprint* base = &samples_.front();
  for (const Footprint& f : samples_) {
    if (std::abs(f.minute - baselineMinute) < std::abs(base->minute - baselineMinute)) base = &f;
  }
  const Footprint& last = samples_.back();
  lines.push_back(str("memory of ", sampled_.size(), " sampled agents, minute ", fixed(base->minute), " against minute ",
                      fixed(last.minute), " (RSS and PSS in MiB, open descriptors, threads):"));
  lines.push_back("  agent     RSS then → now      PSS then → now     fds      threads");
  // Growth worth a look: a tenth more, and at least a MiB, after the agent has settled.
  auto grew = [](long then, long now) { return then > 0 && now > then + std::max(1024L, then / 10); };
  int growing = 0, compared = 0;
  long rssThen = 0, rssNow = 0, pssThen = 0, pssNow = 0;
  for (std::size_t i = 0; i < sampled_.size(); ++i) {
    const ProcessStats& a = base->agents[i];
    const ProcessStats& b = last.agents[i];
    if (a.rssKiB < 0 || b.rssKiB < 0) {
      lines.push_back(str("  ", pad(str(sampled_[i]), 5), "   not running at both samples"));
      continue;
    }
    ++compared;
    rssThen += a.rssKiB;
    rssNow += b.rssKiB;
    pssThen += std::max(0L, a.pssKiB);
    pssNow += std::max(0L, b.pssKiB);
    // Not PSS: it moves with whatever shares the pages at that moment, a job's forked child included.
    const bool flag = grew(a.rssKiB, b.rssKiB) || b.fds > a.fds + 2;
    if (flag) ++growing;
    lines.push_back(str("  ", pad(str(sampled_[i]), 5), pad(mib(a.rssKiB), 9), " → ", pad(mib(b.rssKiB), 6),
                        pad(mib(a.pssKiB), 10), " → ", pad(mib(b.pssKiB), 6), pad(str(a.fds), 7), " → ",
                        pad(str(b.fds), 3), pad(str(a.threads), 6), " → ", pad(str(b.threads), 3),
                        flag ? "   GROWS" : ""));
  }
  if (compared > 0) {
    lines.push_back(str("  mean RSS ", mib(rssThen / compared), " → ", mib(rssNow / compared), " MiB, mean PSS ",
                        mib(pssThen / compared), " → ", mib(pssNow / compared), " MiB; ", growing, " of ", compared,
                        " agents grow (RSS by more than a tenth and 1 MiB, or 3 descriptors)"));
  }
  lines.push_back(str("  gateway RSS ", mib(base->gateway.rssKiB), " → ", mib(last.gateway.rssKiB),
                      " MiB (a new process after each kill)"));
  return lines;
}

}  // namespace kelto::fleet
