// The part of LineReader that every platform shares: lines cut out of what readSome() delivers.
#include <string>

#include "ipc/channel.h"

namespace kelto::ipc {

const base::Error ErrLineTooLong = base::Error::sentinel("ipc: line too long");
const base::Error ErrIdle = base::Error::sentinel("ipc: connection idle");

base::Result<Message> LineReader::decode() {
  auto tooLong = [&] {
    return base::fail(base::Error::wrap("", ErrLineTooLong, " (over " + std::to_string(limits_.maxLine) + " bytes)"));
  };
  // Only what arrived since the last look is searched, so a line that comes a byte at a time costs
  // its length and not its length squared.
  size_t unsearched = 0;
  for (;;) {
    if (auto nl = buffer_.find('\n', unsearched); nl != std::string::npos) {
      if (nl + 1 > limits_.maxLine) return tooLong();
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return decodeLine(line);
    }
    if (buffer_.size() >= limits_.maxLine) return tooLong();
    unsearched = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return base::fail("EOF");
      std::string line = std::move(buffer_);
      buffer_.clear();
      return decodeLine(line);
    }
    char chunk[4096];
    auto n = readSome(chunk, sizeof chunk);
    if (!n) {
      if (buffer_.empty() || base::is(n.error(), ErrIdle)) return base::fail(n.error());
      eof_ = true;
      continue;
    }
    if (*n == 0) eof_ = true;
    buffer_.append(chunk, *n);
  }
}

}  // namespace kelto::ipc
