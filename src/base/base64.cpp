#include "base/base64.h"

#include "base/base64_blocks.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kelto::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

// Every pair of sextets (twelve bits) as its two characters, so that encoding takes two lookups for
// three bytes.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = makePairs();

// For each of the four characters of a quad, its sextet already placed where it lands in the three
// decoded bytes read as a little-endian word; anything outside the alphabet sets bit 24, so that one
// OR of four lookups decodes a quad and tells whether it was clean.
constexpr std::uint32_t kNotInAlphabet = 0x01000000;
constexpr std::array<std::array<std::uint32_t, 256>, 4> makeQuadTables() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int c = 0; c < 256; ++c) {
    int v = kTable[c];
    if (v < 0) {
      for (auto& table : t) table[c] = kNotInAlphabet;
      continue;
    }
    auto u = static_cast<std::uint32_t>(v);
    t[0][c] = u << 2;
    t[1][c] = (u >> 4) | ((u & 15) << 12);
    t[2][c] = ((u >> 2) << 8) | ((u & 3) << 22);
    t[3][c] = u << 16;
  }
  return t;
}
constexpr auto kQuad = makeQuadTables();

Unexpected illegal(size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

void base64EncodeTo(std::string_view bytes, std::string& out) {
  size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = detail::encodeBlocks(in, n, p);
  p += i / 3 * 4;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    std::memcpy(p, kPairs[v >> 12].data(), 2);
    std::memcpy(p + 2, kPairs[v & 4095].data(), 2);
    p += 4;
  }
  if (i < n) {
    std::uint32_t v = in[i] << 16;
    if (i + 1 < n) v |= in[i + 1] << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  base64EncodeTo(bytes, out);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // Sized for the most the input can hold, written through a pointer and cut to size at the end:
  // a byte-wise push_back costs more than the decoding itself on large chunks.
  static_assert(std::endian::native == std::endian::little, "quads are stored as little-endian words");
  // Room for the spare bytes of the word and vector stores below, left unfilled: every byte kept is
  // written below before anything reads it.
  std::string out;
  out.resize_and_overwrite(text.size() / 4 * 3 + 8, [](char*, size_t room) { return room; });
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::uint32_t acc = 0;
  int have = 0;      // sextets in acc
  int padding = 0;   // '=' seen
  size_t lastQuad = 0;
  size_t i = 0;
  while (i < n) {
    if (have == 0 && padding == 0) {
      // Whole quads of alphabet characters, the bulk of any input, four at a time; anything else
      // (a line break, padding, an illegal byte) falls through to the careful path below.
      size_t blocks = detail::decodeBlocks(in + i, n - i, o);
      i += blocks;
      o += blocks / 4 * 3;
      // Each quad is stored as a four-byte word and the pointer moved by three: the output has room
      // for the spare byte, which the next quad or the final cut overwrites.
      for (; i + 4 <= n; i += 4) {
        std::uint32_t v = kQuad[0][in[i]] | kQuad[1][in[i + 1]] | kQuad[2][in[i + 2]] | kQuad[3][in[i + 3]];
        if (v & kNotInAlphabet) break;
        std::memcpy(o, &v, 4);
        o += 3;
      }
      if (i >= n) break;
    }
    char c = text[i];
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (padding > 0) {
      if (c != '=' || have + padding >= 4) return illegal(i);
      ++padding;
      ++i;
      continue;
    }
    if (c == '=') {
      if (have < 2) return illegal(i);
      padding = 1;
      lastQuad = i;
      ++i;
      continue;
    }
    std::int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      o[0] = static_cast<char>(acc >> 16);
      o[1] = static_cast<char>(acc >> 8);
      o[2] = static_cast<char>(acc);
      o += 3;
      acc = 0;
      have = 0;
    }
    ++i;
  }
  if (padding > 0) {
    if (have + padding != 4) return illegal(text.size());
    if (have == 2) {
      if (acc & 0xF) return illegal(lastQuad - 1);
      *o++ = static_cast<char>(acc >> 4);
    } else {
      if (acc & 0x3) return illegal(lastQuad - 1);
      *o++ = static_cast<char>(acc >> 10);
      *o++ = static_cast<char>(acc >> 2);
    }
  } else if (have != 0) {
    return illegal(text.size());
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace kelto::base
