// Vector loops for the bulk of base64 work, used by base64.cpp where the processor has them. Each
// handles whole blocks only and leaves the rest, and every error report, to the scalar code.
#pragma once

#include <cstddef>

namespace kelto::base::detail {

// Encodes 24-byte blocks while at least 32 bytes of input remain; the bytes consumed (a multiple of
// 24, zero without vector support). out receives 4 characters for every 3 bytes consumed.
size_t encodeBlocks(const unsigned char* in, size_t n, char* out);

// Decodes 32-character blocks while at least 32 characters remain and a whole block is alphabet
// characters; the characters consumed (a multiple of 32). out receives 3 bytes for every 4 characters
// consumed and must have 8 bytes of room beyond them.
size_t decodeBlocks(const unsigned char* in, size_t n, char* out);

}  // namespace kelto::base::detail
