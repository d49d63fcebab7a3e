#include "watchdog/stager.h"

#include "base/fault_point.h"
#include "base/file.h"
#include "releasesign/releasesign.h"
#include "selfupdate/state.h"
#include "selfupdate/store.h"

namespace kelto::watchdog {
namespace {

constexpr const char* kTempPrefix = ".agent-";
constexpr const char* kTempSuffix = ".tmp";

}  // namespace

http::ClientOptions HTTPFetcher::defaultOptions() {
  http::ClientOptions options;
  options.maxRedirects = 10;
  return options;
}

base::Result<std::string> HTTPFetcher::fetch(const std::string& url) {
  auto response = client_.get(ctx_, url);
  if (!response) return base::fail(response.error());
  if (response->status != 200) {
    return base::fail("download " + url + ": status " + std::to_string(response->status));
  }
  return std::move(response->body);
}

base::Result<void> FileStager::stage(const std::string& slot, const std::string& version, const std::string& url,
                                     const std::string& sha256, const std::string& sig) {
  auto bytes = fetch_->fetch(url);
  if (!bytes) return base::fail(base::Error::wrap("download candidate " + version + ": ", bytes.error()));
  base::faultPoint("agent-update:downloaded");
  if (!releasesign::digestMatches(*bytes, sha256)) return base::fail("candidate " + version + ": sha256 mismatch");
  if (auto r = releasesign::verify(pubKey_, *bytes, sig); !r) {
    if (base::is(r.error(), releasesign::ErrSignatureMismatch)) {
      return base::fail("candidate " + version + ": signature does not verify against release key");
    }
    return base::fail(base::Error::wrap("candidate " + version + ": signature not base64: ", r.error()));
  }
  if (auto placed = atomicPlace(slotsDir_, slot, *bytes); !placed) return placed;
  base::faultPoint("agent-update:placed");
  return {};
}

base::Result<std::vector<std::string>> FileStager::discardPartialWrites() {
  std::vector<std::string> removed;
  for (const char* slot : {selfupdate::kSlotA, selfupdate::kSlotB}) {
    auto gone = selfupdate::removeTemporaries(slotsDir_ + "/" + slot, kTempPrefix, kTempSuffix);
    if (!gone) return base::fail(gone.error());
    removed.insert(removed.end(), gone->begin(), gone->end());
  }
  return removed;
}

base::Result<void> atomicPlace(const std::string& slotsDir, const std::string& slot, std::string_view bytes) {
  const std::string dir = slotsDir + "/" + slot;
  if (auto r = base::makeDirs(dir, 0755); !r) return r;
  return base::writeFileAtomic(dir + "/" + kAgentProgram, bytes, 0755, kTempPrefix, kTempSuffix);
}

}  // namespace kelto::watchdog
