// Texts shown to people: quoted strings with escapes, durations, and UTF-8 repair.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelto::base {

// Double-quoted with backslash escapes for quotes, backslashes, control characters, invalid UTF-8
// bytes (\xff) and unprintable runes (\u00ad); printable Unicode is kept as it is.
std::string quote(std::string_view text);

// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// "1s", "1m0s", "1h2m3s", "1.5s", "250ms", "0s".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace kelto::base
