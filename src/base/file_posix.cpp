#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fault_point.h"
#include "base/unique_fd.h"

namespace kelto::base {
namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A new name (a rename's target, a new directory) survives a power cut only once the directory that
// holds it is flushed too; flushing the file alone keeps its bytes but not its name.
Result<void> syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open directory", dir, errno));
  // EINVAL: a file system that cannot flush directories at all; there is nothing more to do.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(pathError("sync directory", dir, errno));
  return {};
}

}  // namespace

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  std::string data;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<void> writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(pathError("chmod", path, errno));
  if (!writeAll(fd.get(), bytes)) return fail(pathError("write", path, errno));
  if (::close(fd.release()) != 0) return fail(pathError("close", path, errno));
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                             std::string_view tempPrefix, std::string_view tempSuffix) {
  std::string temp = dirOf(path) + "/" + std::string(tempPrefix) + "XXXXXX" + std::string(tempSuffix);
  UniqueFd fd(::mkostemps(temp.data(), static_cast<int>(tempSuffix.size()), O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("create temporary file for", path, errno));
  struct RemoveTemp {
    const std::string& name;
    bool keep = false;
    ~RemoveTemp() {
      if (!keep) ::unlink(name.c_str());
    }
  } cleanup{temp};

  if (::fchmod(fd.get(), mode) != 0) return fail(pathError("chmod", temp, errno));
  if (!writeAll(fd.get(), bytes)) return fail(pathError("write", temp, errno));
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", temp, errno));
  if (::close(fd.release()) != 0) return fail(pathError("close", temp, errno));
  // The new content is whole in the temporary file but not yet under its name: a crash here leaves
  // the temporary file behind, which its owner has to clear up.
  faultPoint(("written:" + path.substr(path.rfind('/') + 1)).c_str());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    return fail(Error("rename " + temp + " " + path + ": " + errnoText(err)));
  }
  cleanup.keep = true;
  return syncDir(dirOf(path));
}

Result<void> makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};
    return fail(pathError("mkdir", dir, errno));
  }
  return syncDir(parent);
}

}  // namespace kelto::base
