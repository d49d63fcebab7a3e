// Standard base64 with padding, strict on input (line breaks are skipped, as a PEM-style body may
// carry them; anything else outside the alphabet is an error).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::base {

std::string base64Encode(std::string_view bytes);
// Appends to out, for callers that reuse one buffer.
void base64EncodeTo(std::string_view bytes, std::string& out);

// Fails with "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

}  // namespace kelto::base
