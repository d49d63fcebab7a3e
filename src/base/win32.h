// What the Windows implementations share: owned handles, UTF-8 paths as the system's UTF-16, and
// Win32 error codes as text. Only Windows-only files include it; it includes no Windows header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelto::base {

// An owned kernel handle (a HANDLE), closed when its owner lets go of it. Both of the values that
// Win32 calls return for "no handle", null and INVALID_HANDLE_VALUE, count as empty.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  void* get() const { return handle_; }
  explicit operator bool() const;
  void* release() { return std::exchange(handle_, nullptr); }
  // Closes the handle held so far and takes handle.
  void reset(void* handle = nullptr);

 private:
  void* handle_ = nullptr;
};

// UTF-8 to UTF-16 for the system's wide calls; empty when text is not valid UTF-8.
std::optional<std::wstring> widen(std::string_view text);
// UTF-16 from the system to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for a Win32 error code (GetLastError), in US English where the system has
// it, without the line break it ends with: "The system cannot find the file specified."
std::string windowsErrorText(unsigned long code);

// An operating-system error in the form "<op> <path>: <reason>", the reason being the code's message.
Error windowsPathError(std::string_view op, std::string_view path, unsigned long code);

// The Win32 code for text that is not valid UTF-8 (ERROR_NO_UNICODE_TRANSLATION), for paths that
// widen() refuses.
inline constexpr unsigned long kErrorNoUnicodeTranslation = 1113;

}  // namespace kelto::base
