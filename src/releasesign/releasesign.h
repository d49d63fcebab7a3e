// The release check that both programs apply before installing a downloaded program: its SHA-256
// digest against the offered one, and an Ed25519 signature over its bytes against the release key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::releasesign {

inline constexpr std::size_t kPublicKeySize = 32;

// verify() found a well-formed base64 text that is not a valid signature: "releasesign: signature does
// not verify". Compare with base::is.
extern const base::Error ErrSignatureMismatch;

// Checks sigBase64 (standard base64 with padding) as a plain Ed25519 signature over message. A text that
// does not decode fails with the decoder's error as it is; a wrong key or signature length, or a
// signature that does not verify, fails with ErrSignatureMismatch.
base::Result<void> verify(std::string_view publicKey, std::string_view message, std::string_view sigBase64);

// The SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// True when the digest of bytes equals offeredHex without regard to case; any other length or a blank
// around the digits does not match.
bool digestMatches(std::string_view bytes, std::string_view offeredHex);

}  // namespace kelto::releasesign
