// What the soak counts and reports: every request's one end per operation, the reconnect storms
// after each gateway kill, and the footprint of the sampled agents and of the gateway over time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "processes.h"

namespace kelto::fleet {

// How a request ended, as the soak judges it.
enum class End {
  Ok,      // answered and the answer is right
  Error,   // answered with an error (by the agent, or the gateway on its behalf)
  Killed,  // in flight when the gateway was killed
  Lost,    // no answer by its deadline
  Wrong,   // answered "ok" with an answer that is not what the agent was asked for
};

struct OpCounts {
  std::int64_t sent = 0, ok = 0, error = 0, killed = 0, lost = 0, duplicate = 0, wrong = 0;
  std::int64_t late = 0;  // frames after the answer that are not a second answer
  void add(const OpCounts& o);
};

class RequestLedger {
 public:
  void sent(const std::string& op);
  // reason: for anything but Ok, what happened (grouped in the report).
  void ended(const std::string& op, End end, std::int64_t ms, const std::string& reason = "");
  void duplicate(const std::string& op);
  void late(const std::string& op);
  void stray() { ++strays_; }
  void answerAfterLost() { ++afterLost_; }
  void protocolError(const std::string& text);

  OpCounts total() const;
  // A line for the minute's report: sent, ok, error, killed, LOST, DUPLICATE, wrong.
  std::string summary() const;
  std::vector<std::string> report() const;

 private:
  std::map<std::string, OpCounts> ops_;
  std::map<std::string, std::vector<std::int64_t>> okMs_;
  std::map<std::string, std::int64_t> reasons_;
  std::int64_t strays_ = 0, afterLost_ = 0, protocolErrors_ = 0;
};

// One gateway kill and the agents' return to the next gateway.
class StormWatch {
 public:
  void killed(std::int64_t unixMs, int agentsUp, double runMinute);
  void restarted(std::int64_t unixMs);
  // An agent's session authenticated at the gateway at unixMs.
  void agentUp(int agent, std::int64_t unixMs);
  // The current storm is over once every agent that was up at the kill is back.
  bool allBack() const;
  std::vector<std::string> report() const;

 private:
  struct Storm {
    double minute = 0;
    std::int64_t killMs = 0, restartMs = 0;
    int expected = 0;
    std::map<int, std::int64_t> back;  // agent -> first authentication after the kill
  };
  std::vector<Storm> storms_;
};

struct Footprint {
  double minute = 0;
  std::vector<ProcessStats> agents;  // the sampled agents, in sample order (-1 when gone)
  ProcessStats gateway;
  double gatewayCpuTotal = 0;  // every gateway process so far, the killed ones included
};

class MemoryBook {
 public:
  explicit MemoryBook(std::vector<int> sampledAgents) : sampled_(std::move(sampledAgents)) {}
  const std::vector<int>& sampled() const { return sampled_; }
  void add(Footprint f) { samples_.push_back(std::move(f)); }
  bool empty() const { return samples_.empty(); }
  const Footprint& last() const { return samples_.back(); }
  // The per-agent table and the overall verdict: the sample nearest baselineMinute against the last.
  std::vector<std::string> report(double baselineMinute) const;

 private:
  std::vector<int> sampled_;
  std::vector<Footprint> samples_;
};

std::string mib(long kib);
// Median and maximum of the known values, as "median M MiB, max X MiB".
std::string spread(const std::vector<ProcessStats>& stats, long ProcessStats::*field);

}  // namespace kelto::fleet
