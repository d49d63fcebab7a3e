#include "devgw/device_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

#include "base/file.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "devgw/openssl_util.h"

namespace kelto::devgw {

using base::fail;

namespace {

std::string path(const std::string& dir) { return dir + "/devices"; }

}  // namespace

std::string certFingerprint(std::string_view certPem) {
  auto cert = certFromPem(certPem);
  if (!cert) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert->get(), EVP_sha256(), digest, &size) != 1) return "";
  return hexText(digest, size);
}

base::Result<void> DeviceRegistry::record(std::string_view certPem, const std::string& deviceId,
                                          const std::string& hostname) {
  const std::string fingerprint = certFingerprint(certPem);
  if (fingerprint.empty()) return fail("record device " + deviceId + ": the certificate does not parse");
  if (auto r = base::makeDirs(dir_, 0700); !r) return fail(r.error());
  const std::string line =
      base::dumpJson(base::Json{{"fingerprint", fingerprint}, {"deviceId", deviceId}, {"hostname", hostname}}) + "\n";
  const std::string file = path(dir_);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::pathError("open", file, errno));
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return fail(base::pathError("write", file, n < 0 ? err : EIO));
  return {};
}

std::optional<DeviceRecord> DeviceRegistry::lookup(std::string_view certPem) const {
  const std::string fingerprint = certFingerprint(certPem);
  if (fingerprint.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  refreshLocked();
  auto it = known_.find(fingerprint);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void DeviceRegistry::refreshLocked() const {
  const std::string file = path(dir_);
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    known_.clear();
    parsed_ = 0;
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_dev != device_ || st.st_ino != inode_ || size < parsed_) {
    known_.clear();
    parsed_ = 0;
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  std::string text(size - parsed_, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(parsed_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool whole = end != std::string::npos;
    if (!whole) end = text.size();
    auto line = base::parseJsonObject(std::string_view(text).substr(start, end - start));
    // A line still being written is read again next time; a broken one is passed for good.
    if (whole) parsed_ += end + 1 - start;
    start = end + 1;
    if (!line) continue;
    std::string fingerprint;
    DeviceRecord record;
    base::JsonBinder(*line).text("fingerprint", fingerprint).text("deviceId", record.deviceId)
        .text("hostname", record.hostname);
    if (!fingerprint.empty()) known_[fingerprint] = std::move(record);
  }
}

}  // namespace kelto::devgw
