// Repair of text that should be UTF-8 but may hold any bytes (process output, file names).
#pragma once

#include <string>
#include <string_view>

namespace kelto::base {

// The text with every byte that does not begin a well-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per byte: "\xE2\x82" before a letter is two bad bytes, not one broken character, so
// that a character split between two chunks of output shows as many replacements as it had bytes.
// Overlong forms, surrogates and code points above U+10FFFF are not well formed.
std::string repairUtf8(std::string_view text);

// True when repairUtf8 would return the text unchanged.
bool isValidUtf8(std::string_view text);

}  // namespace kelto::base
