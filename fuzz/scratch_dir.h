// A private temporary directory for targets whose parser reads a file, made once per process and
// removed when it exits. Point TMPDIR at a memory file system to keep fuzzing off the disk.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelto::fuzz {

inline const std::string& scratchDir();

inline void removeScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchDir(), ignored);
}

inline const std::string& scratchDir() {
  // Never freed: the removal at exit runs after function-local statics have been destroyed.
  static const std::string* dir = [] {
    auto* made = new std::string((std::filesystem::temp_directory_path() / "kelto-fuzz-XXXXXX").string());
    if (::mkdtemp(made->data()) == nullptr) std::abort();
    std::atexit(removeScratchDir);
    return made;
  }();
  return *dir;
}

}  // namespace kelto::fuzz
