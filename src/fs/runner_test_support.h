// What the file runner's tests share on every platform: a scratch directory, file contents, chunk
// sinks. Paths are UTF-8 text, as the runner takes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fs/runner.h"

namespace kelto::fs::test {

namespace stdfs = std::filesystem;

inline stdfs::path fromUtf8(const std::string& path) { return stdfs::path(std::u8string(path.begin(), path.end())); }

inline std::string utf8(const stdfs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A new directory under the temporary folder, removed with everything in it (read-only files and
// directories without search rights included).
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      stdfs::path candidate = stdfs::temp_directory_path() / ("kelto-fs-" + std::to_string(random()));
      if (stdfs::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("no scratch directory under " + utf8(stdfs::temp_directory_path()));
  }
  ~TempDir() {
    std::error_code ec;
    for (auto& e : stdfs::recursive_directory_iterator(path_, ec)) {
      if (!e.is_symlink(ec)) stdfs::permissions(e.path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    }
    stdfs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return utf8(path_ / fromUtf8(name)); }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

inline void writeText(const std::string& path, const std::string& bytes) {
  std::ofstream(fromUtf8(path), std::ios::binary) << bytes;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(fromUtf8(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string errText(const std::optional<base::Error>& err) { return err ? err->message() : ""; }

// Bytes that differ from one offset to the next, so a chunk out of place shows.
inline std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) % 251);
  return bytes;
}

// Collects what a read delivers; after, when set, runs after each chunk and may stop the read.
struct Chunks {
  std::vector<std::int64_t> seqs;
  std::vector<std::size_t> sizes;
  std::string bytes;

  Runner::ChunkFn sink(std::function<std::optional<base::Error>(std::int64_t)> after = nullptr) {
    return [this, after](std::int64_t seq, std::string_view data) -> std::optional<base::Error> {
      seqs.push_back(seq);
      sizes.push_back(data.size());
      bytes.append(data);
      return after ? after(seq) : std::nullopt;
    };
  }
};

}  // namespace kelto::fs::test
