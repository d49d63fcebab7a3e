// Getting an agent candidate into a slot: download it whole, check its digest and release signature,
// and only then place it as the slot's program through a temporary file and a rename.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace kelto::watchdog {

// The program file inside each slot directory.
inline constexpr const char* kAgentProgram = "kelto-agent";

// The source of a candidate's bytes.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Result<std::string> fetch(const std::string& url) = 0;
};

// What the supervisor asks for when an update is offered; a failure leaves the slot as it was.
class Stager {
 public:
  virtual ~Stager() = default;
  virtual base::Result<void> stage(const std::string& slot, const std::string& version, const std::string& url,
                                   const std::string& sha256, const std::string& sig) = 0;
  // Removes what placements that a crash cut short left in the slots, and returns the paths removed.
  // Only while nothing is staged; a stager without files has nothing to remove.
  virtual base::Result<std::vector<std::string>> discardPartialWrites() { return std::vector<std::string>{}; }
};

// One GET per fetch. Only status 200 counts ("download <url>: status <n>"); transport errors come back
// as the client reports them. Every download ends when ctx does.
class HTTPFetcher : public Fetcher {
 public:
  // The client that a fetcher gets when none is given: up to 10 redirects, no overall time-out.
  static http::ClientOptions defaultOptions();

  explicit HTTPFetcher(base::ContextPtr ctx, http::Client client = http::Client(defaultOptions()))
      : ctx_(std::move(ctx)), client_(std::move(client)) {}

  base::Result<std::string> fetch(const std::string& url) override;

 private:
  base::ContextPtr ctx_;
  http::Client client_;
};

// Stages agent candidates into <slotsDir>/<slot>/kelto-agent. Errors: "download candidate <version>: ...",
// "candidate <version>: sha256 mismatch", "candidate <version>: signature not base64: ...",
// "candidate <version>: signature does not verify against release key", or the placing error as it is.
class FileStager : public Stager {
 public:
  FileStager(std::string slotsDir, std::shared_ptr<Fetcher> fetch, std::string pubKey)
      : slotsDir_(std::move(slotsDir)), fetch_(std::move(fetch)), pubKey_(std::move(pubKey)) {}

  base::Result<void> stage(const std::string& slot, const std::string& version, const std::string& url,
                           const std::string& sha256, const std::string& sig) override;
  // The temporary files of placements stopped before their rename (.agent-*.tmp in either slot).
  base::Result<std::vector<std::string>> discardPartialWrites() override;

 private:
  std::string slotsDir_;
  std::shared_ptr<Fetcher> fetch_;
  std::string pubKey_;
};

// Writes bytes as <slotsDir>/<slot>/kelto-agent (mode 0755), creating the slot directory when missing.
// The slot holds the old program or the whole new one at every moment, and no temporary file remains.
base::Result<void> atomicPlace(const std::string& slotsDir, const std::string& slot, std::string_view bytes);

}  // namespace kelto::watchdog
