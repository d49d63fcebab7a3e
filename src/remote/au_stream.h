// The access-unit stream: units of a 4-byte big-endian length and that many payload bytes, between
// the agent and its capture helper (H.264 units one way, input events the other).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace kelto::remote {

inline constexpr std::uint32_t kMaxAccessUnit = 16'777'216;

// Writes the length, then the payload, as two writes. name is the stream's name in error texts.
std::optional<base::Error> writeAU(int fd, std::span<const std::uint8_t> payload, const std::string& name);

// Reads units until the stream ends cleanly between two (nothing returned) or an error; handler sees
// every non-empty payload and may end the read with an error of its own.
using AUHandler = std::function<std::optional<base::Error>(std::span<const std::uint8_t> payload)>;
std::optional<base::Error> readAUs(int fd, const AUHandler& handler, const std::string& name);

}  // namespace kelto::remote
