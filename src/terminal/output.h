// A terminal's report: a piece of output, or its end with the exit code.
#pragma once

#include <string>

namespace kelto::terminal {

struct Output {
  std::string stream;  // always "stdout" for a pty
  std::string data;
  bool exit = false;
  int exitCode = 0;
};

}  // namespace kelto::terminal
