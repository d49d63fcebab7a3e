// A command job as the gateway asks for it, and one piece of its output.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::job {

struct Request {
  std::string id;
  std::string command;
  std::string shell;
  std::string runAs;
};

// A program's exit code as reported: its status (128+N for a death by signal N on POSIX; on Windows
// the 32-bit status read as unsigned, so an NTSTATUS failure is a large positive number), or -1 when
// there is none.
using ExitCode = std::int64_t;

struct Chunk {
  std::string stream;  // "stdout" or "stderr"
  std::string data;
};

}  // namespace kelto::job
