// A terminal's report: a piece of output, or its end with the exit code.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::terminal {

struct Output {
  std::string stream;  // always "stdout" for a pty
  std::string data;
  bool exit = false;
  std::int64_t exitCode = 0;  // on Windows the 32-bit status read as unsigned
};

}  // namespace kelto::terminal
