#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fs/runner.h"

namespace kelto::fs {
namespace {

std::uint32_t fileMode(mode_t st) {
  std::uint32_t mode = st & 0777;
  switch (st & S_IFMT) {
    case S_IFBLK: mode |= kModeDevice; break;
    case S_IFCHR: mode |= kModeDevice | kModeCharDevice; break;
    case S_IFDIR: mode |= kModeDir; break;
    case S_IFIFO: mode |= kModeNamedPipe; break;
    case S_IFLNK: mode |= kModeSymlink; break;
    case S_IFSOCK: mode |= kModeSocket; break;
    default: break;
  }
  if (st & S_ISUID) mode |= kModeSetuid;
  if (st & S_ISGID) mode |= kModeSetgid;
  if (st & S_ISVTX) mode |= kModeSticky;
  return mode;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

// Opens path as open(2) does. A path travels as a C string, so a NUL byte in it would silently name
// another file (the part before it): it fails as invalid instead.
int openPath(const std::string& path, int flags, mode_t mode = 0) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), flags, mode);
}

}  // namespace

base::Result<std::vector<Entry>> list(const std::string& path) {
  if (path.empty()) return base::fail("empty path");
  // O_DIRECTORY: opening a FIFO by mistake must fail, not wait for a writer.
  int fd = openPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::pathError("open", path, errno));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return base::fail(base::pathError("readdirent", path, err));
  }

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return base::fail(base::pathError("readdirent", path, errno));
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  std::sort(names.begin(), names.end());

  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    struct stat st{};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(Entry{
        .name = std::move(name),
        .size = static_cast<std::int64_t>(st.st_size),
        .modUnix = static_cast<std::int64_t>(st.st_mtim.tv_sec),
        .dir = S_ISDIR(st.st_mode),
        .mode = modeText(fileMode(st.st_mode)),
    });
  }
  return entries;
}

std::vector<std::string> roots() { return {"/"}; }

base::Result<std::unique_ptr<Runner::File>> Runner::File::openRead(const std::string& path) {
  int fd = openPath(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::pathError("open", path, errno));
  return std::unique_ptr<File>(new File(fd, path));
}

base::Result<std::unique_ptr<Runner::File>> Runner::File::create(const std::string& path) {
  int fd = openPath(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(base::pathError("open", path, errno));
  return std::unique_ptr<File>(new File(fd, path));
}

Runner::File::~File() {
  if (handle_ >= 0) ::close(fdOf(handle_));
}

base::Result<std::size_t> Runner::File::read(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fdOf(handle_), buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(base::pathError("read", path_, errno));
  }
}

std::optional<base::Error> Runner::File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fdOf(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::pathError("write", path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<base::Error> Runner::File::close() {
  int fd = fdOf(std::exchange(handle_, -1));
  // The descriptor is gone after close() whatever it reports, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0) return base::pathError("close", path_, errno);
  return std::nullopt;
}

}  // namespace kelto::fs
