// A program started by a test: its environment, its standard error in a file, its end awaited with a
// time-out, and killed if the test ends first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelto::testing {

class ChildProcess {
 public:
  // Starts program with args; env entries are added to (or replace) the test's own environment,
  // and an entry with an empty value is removed. Standard output and error go to logPath.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& logPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (128 + N for a death by signal N), or nothing if it still runs at the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // What the program has written so far.
  std::string log() const;
  // Waits until the log contains text; false at the time-out.
  bool awaitLog(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string logPath_;
};

}  // namespace kelto::testing
