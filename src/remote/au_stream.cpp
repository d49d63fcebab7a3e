#include "remote/au_stream.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/log.h"

namespace kelto::remote {

namespace {

base::Error tooLarge(std::uint64_t length) {
  return base::Error(base::str("access unit too large: ", length, " bytes"));
}

std::optional<base::Error> writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& name) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::pathError("write", name, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

enum class ReadEnd { Full, CleanEnd, Failed };

// Reads exactly size bytes. A stream that ends before the first byte is a clean end; one that ends
// after it is an unexpected end, as for a reader that needs the whole record.
ReadEnd readFull(int fd, std::uint8_t* data, std::size_t size, const std::string& name,
                 std::optional<base::Error>& err) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::pathError("read", name, errno);
      return ReadEnd::Failed;
    }
    if (n == 0) {
      if (got == 0) return ReadEnd::CleanEnd;
      err = base::Error("read " + name + ": unexpected EOF");
      return ReadEnd::Failed;
    }
    got += static_cast<std::size_t>(n);
  }
  return ReadEnd::Full;
}

}  // namespace

std::optional<base::Error> writeAU(int fd, std::span<const std::uint8_t> payload, const std::string& name) {
  // A unit the reader would refuse is not written: it would end the stream for everything after it.
  if (payload.size() > kMaxAccessUnit) return base::Error::wrap("write " + name + ": ", tooLarge(payload.size()));
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  if (auto err = writeAll(fd, header, sizeof header, name)) return err;
  return writeAll(fd, payload.data(), payload.size(), name);
}

std::optional<base::Error> readAUs(int fd, const AUHandler& handler, const std::string& name) {
  // One buffer for the whole stream; it grows to the largest unit seen, at most kMaxAccessUnit.
  std::vector<std::uint8_t> payload;
  for (;;) {
    std::uint8_t header[4];
    std::optional<base::Error> err;
    switch (readFull(fd, header, sizeof header, name, err)) {
      case ReadEnd::CleanEnd:
        return std::nullopt;
      case ReadEnd::Failed:
        return err;
      case ReadEnd::Full:
        break;
    }
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length == 0) continue;
    if (length > kMaxAccessUnit) return tooLarge(length);
    payload.resize(length);
    if (readFull(fd, payload.data(), length, name, err) != ReadEnd::Full) {
      return err ? *err : base::Error("read " + name + ": unexpected EOF");
    }
    if (auto handlerErr = handler(std::span<const std::uint8_t>(payload.data(), length))) return handlerErr;
  }
}

}  // namespace kelto::remote
