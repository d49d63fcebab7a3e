// The Ed25519 release public key built into this program, against which every downloaded program is
// checked before it is installed.
#pragma once

#include <string>
#include <string_view>

namespace kelto::watchdog {

// The built-in key's 32 bytes. A malformed key can only come from a bad build: it is logged and the
// process exits with status 1.
std::string releasePublicKey();

// The same check for any base64 text, exiting the same way.
std::string mustDecodeReleaseKey(std::string_view base64Text);

}  // namespace kelto::watchdog
