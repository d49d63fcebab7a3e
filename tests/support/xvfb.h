// A virtual X screen for a test: Xvfb on a free display number, ended with the fixture.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelto::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of width x height at 24 bits; display() is empty when it failed
  // (why() tells).
  Xvfb(int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", the value for DISPLAY.
  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

}  // namespace kelto::testing
