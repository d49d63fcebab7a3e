// Invariant checks for fuzz targets: a broken one aborts, so that libFuzzer keeps the input as a
// crash and the replay test fails on it, either way with the place and the reason printed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace kelto::fuzz {

inline void check(bool holds, const char* what, std::source_location at = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: invariant broken: %s\n", at.file_name(), static_cast<unsigned>(at.line()), what);
  std::abort();
}

}  // namespace kelto::fuzz
