#include "base/file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "base/fault_point.h"
#include "base/win32.h"

namespace kelto::base {
namespace {

// Handles opened here let other processes read, replace and delete the file meanwhile: the agent and
// the watchdog replace each other's state files by renames, which fail while the old file is open
// without FILE_SHARE_DELETE.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a replacement waits for a reader to close the file it replaces: 50 tries 20 ms apart.
constexpr int kRenameAttempts = 50;
constexpr DWORD kRenameRetryMillis = 20;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The length of a leading drive ("C:"), or 0.
size_t driveLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  return 0;
}

// dir + name with one separator between them; a bare drive ("C:", that drive's current directory)
// takes the name as it is.
std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  bool bareDrive = out.size() == 2 && driveLength(out) == 2;
  if (!out.empty() && !isSeparator(out.back()) && !bareDrive) out.push_back('\\');
  out.append(name);
  return out;
}

std::string baseName(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  size_t start = sep == std::string::npos ? driveLength(path) : sep + 1;
  return path.substr(start);
}

struct LocalFree {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The account this process runs as, in its text form ("S-1-5-18" for LocalSystem).
std::optional<std::wstring> processUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
  std::unique_ptr<wchar_t, LocalFree> owned(text);
  return std::wstring(text);
}

// What a new file or directory gets for a POSIX mode (one that exists keeps its access list). A mode that gives the group and others nothing
// (0600, 0700) becomes owner-only access: a protected access list, nothing inherited from the folder
// above, with one entry granting full access to this process's account (and through inheritance to
// what a directory will hold). Other modes leave the inherited access as it is.
class Protection {
 public:
  static Result<Protection> forMode(mode_t mode, std::string_view op, const std::string& path) {
    Protection p;
    if (mode == 0 || (mode & 077) != 0) return p;
    auto sid = processUserSid();
    if (!sid) return fail(windowsPathError(op, path, ::GetLastError()));
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
    void* descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return fail(windowsPathError(op, path, ::GetLastError()));
    }
    p.descriptor_.reset(descriptor);
    p.attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    return p;
  }

  // For CreateFileW and CreateDirectoryW: null when the inherited access stays.
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  std::unique_ptr<void, LocalFree> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// Opens path as CreateFileW does; the error names op and path.
Result<UniqueHandle> openFile(std::string_view op, const std::string& path, DWORD access, DWORD share,
                              DWORD disposition, SECURITY_ATTRIBUTES* security = nullptr) {
  auto wide = widen(path);
  if (!wide) return fail(windowsPathError(op, path, kErrorNoUnicodeTranslation));
  UniqueHandle h(::CreateFileW(wide->c_str(), access, share, security, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(windowsPathError(op, path, ::GetLastError()));
  return h;
}

bool writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

// Windows has no permission bits; as Go's chmod does there, a mode without the owner's write bit
// makes the file read-only and one with it clears the read-only attribute.
Result<void> applyMode(const std::string& path, mode_t mode) {
  auto wide = widen(path);
  if (!wide) return fail(windowsPathError("chmod", path, kErrorNoUnicodeTranslation));
  DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(windowsPathError("chmod", path, ::GetLastError()));
  DWORD wanted = (mode & 0200) ? attrs & ~DWORD{FILE_ATTRIBUTE_READONLY} : attrs | FILE_ATTRIBUTE_READONLY;
  if (wanted == attrs) return {};
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileAttributesW(wide->c_str(), wanted)) return fail(windowsPathError("chmod", path, ::GetLastError()));
  return {};
}

// Six letters and digits, as mkstemp would pick.
std::string randomPart() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, ' ');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

}  // namespace

std::string dirOf(const std::string& path) {
  size_t drive = driveLength(path);
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos || sep < drive) return drive ? path.substr(0, drive) : ".";
  if (sep == drive) return path.substr(0, sep + 1);  // "\name", "C:\name"
  return path.substr(0, sep);
}

Result<std::string> readFile(const std::string& path) {
  auto h = openFile("open", path, GENERIC_READ, kShareAll, OPEN_EXISTING);
  if (!h) return fail(h.error());
  std::string data;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h->get(), &size) && size.QuadPart > 0) data.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h->get(), buf, sizeof buf, &n, nullptr)) return fail(windowsPathError("read", path, ::GetLastError()));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Result<void> writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  auto protection = Protection::forMode(mode, "open", path);
  if (!protection) return fail(protection.error());
  auto h = openFile("open", path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS,
                    protection->attributes());
  if (!h) return fail(h.error());
  if (!writeAll(h->get(), bytes)) return fail(windowsPathError("write", path, ::GetLastError()));
  if (!::CloseHandle(h->release())) return fail(windowsPathError("close", path, ::GetLastError()));
  return applyMode(path, mode);
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                             std::string_view tempPrefix, std::string_view tempSuffix) {
  auto target = widen(path);
  if (!target) return fail(windowsPathError("create temporary file for", path, kErrorNoUnicodeTranslation));
  auto protection = Protection::forMode(mode, "create temporary file for", path);
  if (!protection) return fail(protection.error());
  std::string dir = dirOf(path);
  std::string temp;
  std::wstring wideTemp;
  UniqueHandle h;
  // A name another writer took meanwhile is passed over for a fresh one, as mkstemp does.
  for (int attempt = 0;; ++attempt) {
    temp = joinPath(dir, std::string(tempPrefix) + randomPart() + std::string(tempSuffix));
    auto wide = widen(temp);
    if (!wide) return fail(windowsPathError("create temporary file for", path, kErrorNoUnicodeTranslation));
    wideTemp = std::move(*wide);
    h.reset(::CreateFileW(wideTemp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          protection->attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) break;
    DWORD err = ::GetLastError();
    if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt == 99) {
      return fail(windowsPathError("create temporary file for", path, err));
    }
  }
  struct RemoveTemp {
    UniqueHandle& handle;
    const std::wstring& name;
    bool keep = false;
    ~RemoveTemp() {
      handle.reset();
      if (keep || ::DeleteFileW(name.c_str())) return;
      // A read-only file (a mode without the owner's write bit) cannot be deleted as it is.
      ::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(name.c_str());
    }
  } cleanup{h, wideTemp};

  if (!writeAll(h.get(), bytes)) return fail(windowsPathError("write", temp, ::GetLastError()));
  if (!::FlushFileBuffers(h.get())) return fail(windowsPathError("sync", temp, ::GetLastError()));
  if (!::CloseHandle(h.release())) return fail(windowsPathError("close", temp, ::GetLastError()));
  if (auto r = applyMode(temp, mode); !r) return r;
  // The new content is whole in the temporary file but not yet under its name: a crash here leaves
  // the temporary file behind, which its owner has to clear up.
  faultPoint(("written:" + baseName(path)).c_str());
  // Write-through: the call returns once the new name is on the disk, which on POSIX takes the
  // flush of the directory after the rename.
  //
  // A file that another process holds open cannot be replaced, even when it opened it sharing delete
  // (the agent and the watchdog read each other's state files): the rename is tried again for up to
  // a second, as long as the refusal is one that the reader's close ends.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(wideTemp.c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    DWORD err = ::GetLastError();
    bool heldOpen = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
    if (!heldOpen || attempt == kRenameAttempts - 1) {
      return fail(Error("rename " + temp + " " + path + ": " + windowsErrorText(err)));
    }
    ::Sleep(kRenameRetryMillis);
  }
  cleanup.keep = true;
  return {};
}

Result<void> makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  auto wide = widen(dir);
  if (!wide) return fail(windowsPathError("mkdir", dir, kErrorNoUnicodeTranslation));
  DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirOf(dir);
  if (parent != dir && parent != ".") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  auto protection = Protection::forMode(mode, "mkdir", dir);
  if (!protection) return fail(protection.error());
  // Windows has no documented flush for a directory, so unlike on POSIX the new name is durable only
  // once the file system writes its journal.
  if (!::CreateDirectoryW(wide->c_str(), protection->attributes())) {
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS) return {};
    return fail(windowsPathError("mkdir", dir, err));
  }
  return {};
}

}  // namespace kelto::base
