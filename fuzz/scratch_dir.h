// A private temporary directory for targets whose parser reads a file, made once per process and
// removed when it exits. Point TMPDIR at a memory file system to keep fuzzing off the disk.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelto::fuzz {

inline const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchDir(), ignored);
    });
    return pattern;
  }();
  return dir;
}

}  // namespace kelto::fuzz
