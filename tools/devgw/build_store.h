// The builds that pages upload for updates, kept as <data dir>/builds/<sha256 hex> so that an agent's
// or a watchdog's downloader fetches them from the gateway by their hash. A build is written aside and
// renamed into place whole; the store keeps the newest few.
//
// THREAD-SAFETY: a BuildWriter belongs to one thread at a time; the free functions may be called from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::devgw {

// Where the gateway serves the builds: GET /builds/<id>.
inline constexpr const char* kBuildsPath = "/builds/";
inline constexpr std::uint64_t kMaxBuildBytes = 256ull << 20;
inline constexpr std::size_t kBuildsKept = 16;

// True for 64 lower-case hex digits, the only names the store has.
bool isBuildId(std::string_view id);
// <dataDir>/builds/<id>; id must be a build id.
std::string buildPath(const std::string& dataDir, std::string_view id);

// Removes the partial uploads that a gateway which stopped mid-upload left in <dataDir>/builds; for a
// gateway starting, before any upload runs.
void removePartialUploads(const std::string& dataDir);

// One build being received. Destroyed before finish(), it removes what it wrote.
class BuildWriter {
 public:
  static base::Result<std::unique_ptr<BuildWriter>> create(const std::string& dataDir);
  ~BuildWriter();
  BuildWriter(const BuildWriter&) = delete;
  BuildWriter& operator=(const BuildWriter&) = delete;

  base::Result<void> write(std::string_view bytes);
  // Puts the build in place under its hash, removes the oldest builds beyond kBuildsKept, and returns
  // the hash (lower-case hex).
  base::Result<std::string> finish();

  struct Impl;

 private:
  explicit BuildWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::devgw
