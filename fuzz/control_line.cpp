// The watchdog's control connection: bytes through a real pipe into the line reader, which must hand
// out exactly what decoding each line on its own gives, stop at the first line over its limit and end
// with EOF.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/unique_fd.h"
#include "check.h"
#include "ipc/channel.h"
#include "ipc/message.h"

using kelto::fuzz::check;
using kelto::ipc::Message;

namespace {

auto fields(const Message& m) { return std::tie(m.type, m.version, m.url, m.sha256, m.sig); }

// Both ends of a pipe that holds all of bytes at once, the write end closed; none when it cannot.
kelto::base::UniqueFd pipeHolding(std::string_view bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return kelto::base::UniqueFd();
  kelto::base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  int room = ::fcntl(fds[1], F_GETPIPE_SZ);
  // Growing every pipe would cost more than the reading it serves; only overlong lines need it.
  if (room >= 0 && bytes.size() > static_cast<size_t>(room)) room = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  if (room < 0 || bytes.size() > static_cast<size_t>(room)) return kelto::base::UniqueFd();
  while (!bytes.empty()) {
    ssize_t n = ::write(fds[1], bytes.data(), bytes.size());
    if (n <= 0) return kelto::base::UniqueFd();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return readEnd;
}

void readAll(std::string_view bytes, kelto::ipc::ReadLimits limits) {
  auto fd = pipeHolding(bytes);
  if (fd.get() < 0) return;
  kelto::ipc::LineReader reader(fd.get(), limits);
  for (std::string_view rest = bytes;;) {
    auto got = reader.decode();
    if (rest.empty()) {
      check(!got && got.error().message() == "EOF", "the stream ends with EOF");
      return;
    }
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    std::string_view content = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    if (content.size() >= limits.maxLine) {
      check(!got && kelto::base::is(got.error(), kelto::ipc::ErrLineTooLong), "an overlong line stops the reader");
      return;
    }
    auto want = kelto::ipc::decodeLine(line);
    check(got.has_value() == want.has_value(), "the reader decodes a line as decodeLine does");
    if (got) {
      check(fields(*got) == fields(*want), "the reader hands out the line's message");
      check(!got->type.empty(), "a message has a type");
      auto again = kelto::ipc::decodeLine(kelto::ipc::encodeLine(*got));
      check(again && fields(*again) == fields(*got), "a decoded message encodes to the same message");
    } else {
      check(got.error().message() == want.error().message(), "the reader fails a line as decodeLine does");
    }
    rest.remove_prefix(line.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  readAll(bytes, {});
  // A short limit brings the overlong-line path within reach of small inputs.
  readAll(bytes, {.maxLine = 100});
  return 0;
}
