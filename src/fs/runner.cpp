#include "fs/runner.h"

#include <string_view>

#include "base/quote.h"

namespace kelto::fs {
namespace {

constexpr std::size_t kReadChunk = 65536;

base::Error noWriteSession(const std::string& opId) { return base::Error("no write session " + base::quote(opId)); }

}  // namespace

std::string modeText(std::uint32_t mode) {
  constexpr std::string_view kTypeLetters = "dalTLDpSugct?";
  constexpr std::string_view kPermLetters = "rwxrwxrwx";
  std::string text;
  for (std::size_t i = 0; i < kTypeLetters.size(); ++i) {
    if (mode & (1u << (31 - i))) text += kTypeLetters[i];
  }
  if (text.empty()) text = "-";
  for (std::size_t i = 0; i < kPermLetters.size(); ++i) {
    text += (mode & (1u << (8 - i))) ? kPermLetters[i] : '-';
  }
  return text;
}

Runner::Runner() = default;
Runner::~Runner() = default;

base::Result<std::vector<Entry>> Runner::list(const std::string& path) { return fs::list(path); }

std::vector<std::string> Runner::roots() { return fs::roots(); }

void Runner::cancel(const std::string& opId) {
  std::lock_guard lock(mu_);
  if (auto it = cancels_.find(opId); it != cancels_.end()) it->second->set = true;
}

std::optional<base::Error> Runner::read(const std::string& opId, const std::string& path, const ChunkFn& chunk) {
  auto file = File::openRead(path);
  if (!file) return file.error();

  auto flag = std::make_shared<CancelFlag>();
  {
    std::lock_guard lock(mu_);
    cancels_[opId] = flag;
  }
  // A later read under the same identifier owns the entry then; only this read's own flag goes.
  struct Unregister {
    Runner& runner;
    const std::string& opId;
    const std::shared_ptr<CancelFlag>& flag;
    ~Unregister() {
      std::lock_guard lock(runner.mu_);
      if (auto it = runner.cancels_.find(opId); it != runner.cancels_.end() && it->second == flag)
        runner.cancels_.erase(it);
    }
  } unregister{*this, opId, flag};

  std::vector<char> buffer(kReadChunk);
  for (std::int64_t seq = 0;; ++seq) {
    {
      std::lock_guard lock(mu_);
      if (flag->set) return base::Error("cancelled");
    }
    auto n = (*file)->read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) return std::nullopt;
    if (auto err = chunk(seq, std::string_view(buffer.data(), *n))) return err;
  }
}

std::optional<base::Error> Runner::openWrite(const std::string& opId, const std::string& path) {
  auto file = File::create(path);
  if (!file) return file.error();
  std::shared_ptr<File> earlier;
  {
    std::lock_guard lock(mu_);
    auto& slot = writes_[opId];
    earlier = std::move(slot);
    slot = std::move(*file);
  }
  // The earlier upload under this identifier can no longer be reached, so its file is closed here
  // (when the last reference goes) instead of staying open for the life of the agent.
  earlier.reset();
  return std::nullopt;
}

std::optional<base::Error> Runner::writeChunk(const std::string& opId, std::string_view bytes) {
  std::shared_ptr<File> file;
  {
    std::lock_guard lock(mu_);
    auto it = writes_.find(opId);
    if (it == writes_.end()) return noWriteSession(opId);
    file = it->second;
  }
  auto err = file->writeAll(bytes);
  if (!err) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (auto it = writes_.find(opId); it != writes_.end() && it->second == file) writes_.erase(it);
  }
  return err;
}

std::optional<base::Error> Runner::closeWrite(const std::string& opId) {
  std::shared_ptr<File> file;
  {
    std::lock_guard lock(mu_);
    auto it = writes_.find(opId);
    if (it == writes_.end()) return noWriteSession(opId);
    file = std::move(it->second);
    writes_.erase(it);
  }
  return file->close();
}

}  // namespace kelto::fs
