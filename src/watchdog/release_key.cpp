#include "watchdog/release_key.h"

#include <cstdlib>

#include "base/base64.h"
#include "base/log.h"
#include "releasesign/releasesign.h"

#ifndef KELTO_RELEASE_PUBLIC_KEY
#error "KELTO_RELEASE_PUBLIC_KEY must be defined by the build"
#endif

namespace kelto::watchdog {

std::string releasePublicKey() { return mustDecodeReleaseKey(KELTO_RELEASE_PUBLIC_KEY); }

std::string mustDecodeReleaseKey(std::string_view base64Text) {
  auto key = base::base64Decode(base64Text);
  if (!key) {
    base::log::print("watchdog: embedded release public key is not base64: " + key.error().message());
    std::exit(1);
  }
  if (key->size() != releasesign::kPublicKeySize) {
    base::log::print(base::str("watchdog: embedded release public key is ", key->size(), " bytes, want ",
                               releasesign::kPublicKeySize));
    std::exit(1);
  }
  return std::move(*key);
}

}  // namespace kelto::watchdog
