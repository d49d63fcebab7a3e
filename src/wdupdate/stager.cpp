#include "wdupdate/stager.h"

#include "base/file.h"
#include "releasesign/releasesign.h"
#include "wdupdate/layout.h"

namespace kelto::wdupdate {

using namespace std::chrono_literals;

std::shared_ptr<watchdog::Fetcher> candidateFetcher(base::ContextPtr ctx) {
  http::ClientOptions options = watchdog::HTTPFetcher::defaultOptions();
  options.timeout = 300s;
  options.maxBodyBytes = kMaxCandidateBytes;
  return std::make_shared<watchdog::HTTPFetcher>(std::move(ctx), http::Client(options));
}

base::Result<void> Stager::stage(const Slot& slot, const std::string& version, const std::string& url,
                                 const std::string& sha256, const std::string& sig) const {
  auto bytes = fetch_->fetch(url);
  if (!bytes) return base::fail(base::Error::wrap("download watchdog candidate " + version + ": ", bytes.error()));
  if (!releasesign::digestMatches(*bytes, sha256)) {
    return base::fail("watchdog candidate " + version + ": sha256 mismatch");
  }
  if (auto r = releasesign::verify(pubKey_, *bytes, sig); !r) {
    return base::fail(base::Error::wrap("watchdog candidate " + version + ": ", r.error()));
  }
  return atomicPlace(slotsDir_, slot, *bytes);
}

base::Result<void> atomicPlace(const std::string& slotsDir, const Slot& slot, std::string_view bytes) {
  const std::string program = slotProgramIn(slotsDir, slot);
  if (auto r = base::makeDirs(base::dirOf(program), 0755); !r) return r;
  return base::writeFileAtomic(program, bytes, 0755, ".watchdog-", ".tmp");
}

}  // namespace kelto::wdupdate
