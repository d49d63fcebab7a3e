// File operations for the gateway: directory listings, roots, chunked downloads and uploads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fs/entry.h"

namespace kelto::fs {

// Type bits of a file mode, in the layout the mode text is built from; the low nine bits are the
// permissions from owner-read down to other-execute.
inline constexpr std::uint32_t kModeDir = 1u << 31;
inline constexpr std::uint32_t kModeAppend = 1u << 30;
inline constexpr std::uint32_t kModeExclusive = 1u << 29;
inline constexpr std::uint32_t kModeTemporary = 1u << 28;
inline constexpr std::uint32_t kModeSymlink = 1u << 27;
inline constexpr std::uint32_t kModeDevice = 1u << 26;
inline constexpr std::uint32_t kModeNamedPipe = 1u << 25;
inline constexpr std::uint32_t kModeSocket = 1u << 24;
inline constexpr std::uint32_t kModeSetuid = 1u << 23;
inline constexpr std::uint32_t kModeSetgid = 1u << 22;
inline constexpr std::uint32_t kModeCharDevice = 1u << 21;
inline constexpr std::uint32_t kModeSticky = 1u << 20;
inline constexpr std::uint32_t kModeIrregular = 1u << 19;

// "drwxr-xr-x", "-rw-r--r--", "Lrwxrwxrwx", "Dcrw-rw-rw-": one letter per type bit set (or "-"),
// then the nine permission letters.
std::string modeText(std::uint32_t mode);

// The entries of dir sorted by name bytes, without "." and ".."; symbolic links are described, not
// followed, and entries whose details cannot be read are left out.
base::Result<std::vector<Entry>> list(const std::string& path);

// The roots the file browser starts from.
std::vector<std::string> roots();

// One runner per agent process, shared by every gateway session: it keeps the open files of uploads
// and the cancel flags of running downloads, keyed by operation identifier.
//
// THREAD-SAFETY: every method may be called from any thread. One mutex guards both tables and is held
// only to look up, enter or remove entries and to read or set a flag, never across file I/O or the
// chunk callback. Chunks of one upload must come from one thread at a time, in order.
class Runner {
 public:
  // Receives one chunk of a read; an error stops the read. The bytes are valid only during the call.
  using ChunkFn = std::function<std::optional<base::Error>(std::int64_t seq, std::string_view bytes)>;

  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Asks the running read opId to stop before its next chunk; anything else is ignored.
  void cancel(const std::string& opId);
  // Ends the upload opId, closing its file; "no write session %q" when there is none.
  std::optional<base::Error> closeWrite(const std::string& opId);
  base::Result<std::vector<Entry>> list(const std::string& path);
  // Creates or truncates path (mode 0666 before umask; parents are not created) as upload opId. An
  // upload already open under opId is closed first.
  std::optional<base::Error> openWrite(const std::string& opId, const std::string& path);
  // Passes the file at path to chunk in pieces of 65,536 bytes with seq 0, 1, 2...; "cancelled"
  // when cancel(opId) arrives during the read.
  std::optional<base::Error> read(const std::string& opId, const std::string& path, const ChunkFn& chunk);
  std::vector<std::string> roots();
  // Appends bytes to upload opId; a failed write ends the upload.
  std::optional<base::Error> writeChunk(const std::string& opId, std::string_view bytes);

 private:
  // One open file, closed when destroyed; the platform code implements it.
  class File {
   public:
    static base::Result<std::unique_ptr<File>> openRead(const std::string& path);
    static base::Result<std::unique_ptr<File>> create(const std::string& path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Bytes read into buf; 0 at the end of the file.
    base::Result<std::size_t> read(char* buf, std::size_t size);
    std::optional<base::Error> writeAll(std::string_view bytes);
    std::optional<base::Error> close();

   private:
    File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_;
    std::string path_;
  };

  struct CancelFlag {
    bool set = false;
  };

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<File>> writes_;
  std::map<std::string, std::shared_ptr<CancelFlag>> cancels_;
};

}  // namespace kelto::fs
