// For tests: a stand-in for systemctl that records every call and plays unit states, and a way to
// point the package at it (and at a unit directory of the test's own) for the length of a test.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"

namespace kelto::wdupdate::testing {

// Sets environment variables for its lifetime and puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = ::getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// <dir>/systemctl appends each call's arguments, one line per call, to <dir>/calls and its session id
// to <dir>/sid. is-active prints the first line of <dir>/states and drops it while more follow (so the
// last state stays), or rotates the lines when <dir>/cycle exists; it exits 0 only for "active".
// Any other verb fails with exit status 1 and the text of <dir>/fail-<verb> when that file exists.
class SystemctlStandIn {
 public:
  explicit SystemctlStandIn(std::string dir) : dir_(std::move(dir)) {
    (void)base::makeDirs(dir_, 0755);
    (void)base::writeFile(program(), kScript, 0755);
    playStates({"inactive"});
  }

  std::string program() const { return dir_ + "/systemctl"; }

  void playStates(const std::vector<std::string>& states, bool cycle = false) {
    std::string text;
    for (const auto& s : states) text += s + "\n";
    (void)base::writeFile(dir_ + "/states", text, 0644);
    if (cycle) {
      (void)base::writeFile(dir_ + "/cycle", "", 0644);
    } else {
      ::unlink((dir_ + "/cycle").c_str());
    }
  }

  void failVerb(const std::string& verb, const std::string& output) {
    (void)base::writeFile(dir_ + "/fail-" + verb, output, 0644);
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(base::readFile(dir_ + "/calls").value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void clearCalls() const { ::unlink((dir_ + "/calls").c_str()); }

  std::string sessionOfLastCall() const {
    std::string sid = base::readFile(dir_ + "/sid").value_or("");
    while (!sid.empty() && sid.back() == '\n') sid.pop_back();
    return sid;
  }

 private:
  static constexpr const char* kScript = R"SH(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/calls"
read -r _ _ _ _ _ sid _ < /proc/$$/stat && echo "$sid" > "$d/sid"
if [ "$1" = is-active ]; then
  state=$(head -n 1 "$d/states")
  if [ -f "$d/cycle" ]; then
    { tail -n +2 "$d/states"; echo "$state"; } > "$d/states.next" && mv "$d/states.next" "$d/states"
  elif [ "$(wc -l < "$d/states")" -gt 1 ]; then
    tail -n +2 "$d/states" > "$d/states.next" && mv "$d/states.next" "$d/states"
  fi
  echo "${state:-unknown}"
  [ "$state" = active ]
  exit $?
fi
if [ -f "$d/fail-$1" ]; then cat "$d/fail-$1"; exit 1; fi
exit 0
)SH";

  std::string dir_;
};

}  // namespace kelto::wdupdate::testing
