// Getting a watchdog candidate into its slot: download it whole, check its digest and release
// signature, and only then place it as the slot's program through a temporary file and a rename.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "wdupdate/state.h"
#include "watchdog/stager.h"

namespace kelto::wdupdate {

// A watchdog build is a few megabytes; a download past this size is refused before it can take the
// agent's memory.
inline constexpr std::size_t kMaxCandidateBytes = std::size_t{256} << 20;

// The fetcher the agent downloads candidates with: up to 10 redirects, 300 s for the whole download,
// at most kMaxCandidateBytes, and ended early when ctx ends.
std::shared_ptr<watchdog::Fetcher> candidateFetcher(base::ContextPtr ctx);

// Stages candidates into <slotsDir>/<slot>/kelto-watchdog. Errors: "download watchdog candidate <version>:
// ...", "watchdog candidate <version>: sha256 mismatch", "watchdog candidate <version>: <check's error>",
// or the placing error as it is. Nothing is written before the digest and the signature have passed.
class Stager {
 public:
  Stager(std::string slotsDir, std::shared_ptr<watchdog::Fetcher> fetch, std::string pubKey)
      : slotsDir_(std::move(slotsDir)), fetch_(std::move(fetch)), pubKey_(std::move(pubKey)) {}

  base::Result<void> stage(const Slot& slot, const std::string& version, const std::string& url,
                           const std::string& sha256, const std::string& sig) const;

 private:
  std::string slotsDir_;
  std::shared_ptr<watchdog::Fetcher> fetch_;
  std::string pubKey_;  // the 32-byte Ed25519 release key
};

// Writes bytes as <slotsDir>/<slot>/kelto-watchdog (0755; the slot directory 0755 when missing) through
// ".watchdog-<random>.tmp" beside it: the slot holds the earlier program or the whole new one at every
// moment, and no temporary file remains.
base::Result<void> atomicPlace(const std::string& slotsDir, const Slot& slot, std::string_view bytes);

}  // namespace kelto::wdupdate
