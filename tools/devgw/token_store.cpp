#include "devgw/token_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/file.h"
#include "devgw/openssl_util.h"

namespace kelto::devgw {

using base::fail;
using base::Result;

namespace {

// The tokens file itself is replaced by rename, so a lock on it would guard a stale inode; the lock
// lives on a file of its own that is never replaced.
class DirLock {
 public:
  static Result<DirLock> acquire(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(base::pathError("open", path, errno));
    DirLock lock(fd);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(base::pathError("lock", path, errno));
    }
    return lock;
  }
  DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
  }

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

Result<std::vector<std::string>> readTokens(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::vector<std::string>{};
  auto text = base::readFile(path);
  if (!text) return fail(text.error());
  return splitLines(*text);
}

Result<void> writeTokens(const std::string& path, const std::vector<std::string>& tokens) {
  std::string text;
  for (const std::string& t : tokens) text += t + "\n";
  return base::writeFileAtomic(path, text, 0600, ".tokens-");
}

bool sameToken(const std::string& stored, std::string_view offered) {
  return stored.size() == offered.size() && CRYPTO_memcmp(stored.data(), offered.data(), stored.size()) == 0;
}

}  // namespace

Result<std::string> TokenStore::create() {
  if (auto r = base::makeDirs(dir_, 0700); !r) return fail(r.error());
  auto token = randomHex(16);
  if (!token) return token;
  auto lock = DirLock::acquire(dir_ + "/tokens.lock");
  if (!lock) return fail(lock.error());
  auto tokens = readTokens(dir_ + "/tokens");
  if (!tokens) return fail(tokens.error());
  tokens->push_back(*token);
  if (auto w = writeTokens(dir_ + "/tokens", *tokens); !w) return fail(w.error());
  return token;
}

Result<bool> TokenStore::consume(std::string_view token) {
  if (token.empty()) return false;
  auto lock = DirLock::acquire(dir_ + "/tokens.lock");
  if (!lock) return fail(lock.error());
  auto tokens = readTokens(dir_ + "/tokens");
  if (!tokens) return fail(tokens.error());
  auto removed = std::erase_if(*tokens, [&](const std::string& t) { return sameToken(t, token); });
  if (removed == 0) return false;
  if (auto w = writeTokens(dir_ + "/tokens", *tokens); !w) return fail(w.error());
  return true;
}

}  // namespace kelto::devgw
