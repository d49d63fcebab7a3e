// The length-prefixed unit stream between the agent and its capture helper, read back from a memory
// file: the reader must hand the handler exactly the non-empty units a plain walk over the bytes finds,
// in order and whole, and end as that walk says (cleanly, torn, too large, or with the handler's error).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "check.h"
#include "remote/au_stream.h"

using kelto::fuzz::check;

namespace {

const std::string kName = "access units";
// A payload starting with this byte is refused by the handler, which must end the read there.
constexpr std::uint8_t kRefused = 0xEE;
const char* const kRefusal = "handler refused the unit";

struct Walk {
  std::vector<std::span<const std::uint8_t>> payloads;  // up to and including a refused one
  std::optional<std::string> error;                     // nothing for a clean end
};

Walk walk(std::span<const std::uint8_t> bytes) {
  Walk w;
  const std::string torn = "read " + kName + ": unexpected EOF";
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) {
      w.error = torn;
      return w;
    }
    const std::uint64_t length = (std::uint64_t{bytes[pos]} << 24) | (std::uint64_t{bytes[pos + 1]} << 16) |
                                 (std::uint64_t{bytes[pos + 2]} << 8) | std::uint64_t{bytes[pos + 3]};
    pos += 4;
    if (length == 0) continue;
    if (length > kelto::remote::kMaxAccessUnit) {
      w.error = "access unit too large: " + std::to_string(length) + " bytes";
      return w;
    }
    if (bytes.size() - pos < length) {
      w.error = torn;
      return w;
    }
    w.payloads.push_back(bytes.subspan(pos, length));
    if (bytes[pos] == kRefused) {
      w.error = kRefusal;
      return w;
    }
    pos += length;
  }
  return w;
}

// A file in memory holding bytes, positioned at its start; none when the system will not make one.
kelto::base::UniqueFd memoryFileHolding(std::span<const std::uint8_t> bytes) {
  kelto::base::UniqueFd fd(::memfd_create("access-units", MFD_CLOEXEC));
  if (!fd) return fd;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n <= 0) return kelto::base::UniqueFd();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return kelto::base::UniqueFd();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const Walk want = walk(bytes);
  auto fd = memoryFileHolding(bytes);
  check(static_cast<bool>(fd), "the input is held in a memory file");

  std::size_t seen = 0;
  auto err = kelto::remote::readAUs(
      fd.get(),
      [&](std::span<const std::uint8_t> payload) -> std::optional<kelto::base::Error> {
        check(seen < want.payloads.size(), "no unit is handed out beyond those in the stream");
        const auto expected = want.payloads[seen++];
        check(payload.size() == expected.size(), "a unit is handed out with its whole length");
        for (std::size_t i = 0; i < payload.size(); ++i) {
          check(payload[i] == expected[i], "a unit is handed out with its own bytes");
        }
        if (payload[0] == kRefused) return kelto::base::Error(kRefusal);
        return std::nullopt;
      },
      kName);

  check(seen == want.payloads.size(), "every non-empty unit reaches the handler");
  check(err.has_value() == want.error.has_value(), "only a stream that ends between units ends cleanly");
  if (err) check(err->message() == *want.error, "the read ends with the stream's own error");
  return 0;
}
