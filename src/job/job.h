// A command job as the gateway asks for it, and one piece of its output.
#pragma once

#include <string>

namespace kelto::job {

struct Request {
  std::string id;
  std::string command;
  std::string shell;
  std::string runAs;
};

struct Chunk {
  std::string stream;  // "stdout" or "stderr"
  std::string data;
};

}  // namespace kelto::job
