#include "devgw/build_store.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "devgw/openssl_util.h"

namespace kelto::devgw {

namespace fs = std::filesystem;
using base::Error;
using base::fail;
using base::str;

namespace {

// What a build is called while it is received.
constexpr std::string_view kPartPrefix = ".upload-";

// The entries of dir, read whole before any is removed; an error while reading ends the list, as
// the range-for's throwing step would end the gateway.
std::vector<fs::directory_entry> entriesOf(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  return entries;
}

void removeOldest(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> builds;
  for (const auto& entry : entriesOf(dir)) {
    const std::string name = entry.path().filename().string();
    if (!isBuildId(name)) continue;
    auto when = entry.last_write_time(ec);
    if (!ec) builds.emplace_back(when, entry.path());
  }
  if (builds.size() <= kBuildsKept) return;
  std::sort(builds.begin(), builds.end());
  for (std::size_t i = 0; i + kBuildsKept < builds.size(); ++i) {
    if (fs::remove(builds[i].second, ec); ec) {
      base::log::print(str("devgw: remove old build ", builds[i].second.string(), ": ", ec.message()));
    } else {
      base::log::print(str("devgw: removed old build ", builds[i].second.filename().string()));
    }
  }
}

}  // namespace

struct BuildWriter::Impl {
  fs::path dir;
  fs::path part;
  std::FILE* file = nullptr;
  EVP_MD_CTX* digest = nullptr;
  bool done = false;

  ~Impl() {
    if (file != nullptr) std::fclose(file);
    if (digest != nullptr) EVP_MD_CTX_free(digest);
    if (!done && !part.empty()) {
      std::error_code ignored;
      fs::remove(part, ignored);
    }
  }
};

bool isBuildId(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string buildPath(const std::string& dataDir, std::string_view id) {
  return (fs::path(dataDir) / "builds" / std::string(id)).string();
}

void removePartialUploads(const std::string& dataDir) {
  for (const auto& entry : entriesOf(fs::path(dataDir) / "builds")) {
    if (!entry.path().filename().string().starts_with(kPartPrefix)) continue;
    std::error_code removeError;
    if (fs::remove(entry.path(), removeError); removeError) {
      base::log::print(str("devgw: remove partial upload ", entry.path().string(), ": ", removeError.message()));
    } else {
      base::log::print(str("devgw: removed partial upload ", entry.path().string()));
    }
  }
}

BuildWriter::BuildWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BuildWriter::~BuildWriter() = default;

base::Result<std::unique_ptr<BuildWriter>> BuildWriter::create(const std::string& dataDir) {
  auto impl = std::make_unique<Impl>();
  impl->dir = fs::path(dataDir) / "builds";
  std::error_code ec;
  fs::create_directories(impl->dir, ec);
  if (ec) return fail(Error(str("create ", impl->dir.string(), ": ", ec.message())));
  auto suffix = randomHex(8);
  if (!suffix) return fail(suffix.error());
  impl->part = impl->dir / (std::string(kPartPrefix) + *suffix);
  impl->file = std::fopen(impl->part.c_str(), "wbx");
  if (impl->file == nullptr) {
    const int err = errno;
    impl->part.clear();
    return fail(base::pathError("create", (impl->dir / (std::string(kPartPrefix) + *suffix)).string(), err));
  }
  impl->digest = EVP_MD_CTX_new();
  if (impl->digest == nullptr || EVP_DigestInit_ex(impl->digest, EVP_sha256(), nullptr) != 1) {
    return fail(sslError("start SHA-256"));
  }
  return std::unique_ptr<BuildWriter>(new BuildWriter(std::move(impl)));
}

base::Result<void> BuildWriter::write(std::string_view bytes) {
  Impl& b = *impl_;
  if (std::fwrite(bytes.data(), 1, bytes.size(), b.file) != bytes.size()) {
    return fail(base::pathError("write", b.part.string(), errno));
  }
  if (EVP_DigestUpdate(b.digest, bytes.data(), bytes.size()) != 1) return fail(sslError("hash build"));
  return {};
}

base::Result<std::string> BuildWriter::finish() {
  Impl& b = *impl_;
  // On disk before it is named by its hash, so that a power cut cannot leave a short file under it.
  const bool flushed = std::fflush(b.file) == 0 && ::fsync(::fileno(b.file)) == 0;
  const int err = errno;
  const bool closed = std::fclose(b.file) == 0 && flushed;
  b.file = nullptr;
  if (!closed) return fail(base::pathError("close", b.part.string(), flushed ? errno : err));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(b.digest, digest, &size) != 1) return fail(sslError("hash build"));
  const std::string id = hexText(digest, size);
  const fs::path target = b.dir / id;
  std::error_code ec;
  fs::rename(b.part, target, ec);
  if (ec) return fail(Error(str("rename ", b.part.string(), " to ", target.string(), ": ", ec.message())));
  b.done = true;
  // Renaming over an older copy of the same build keeps its old time: this one is the newest.
  fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
  removeOldest(b.dir);
  return id;
}

}  // namespace kelto::devgw
