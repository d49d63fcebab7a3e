#include "base/win32.h"

#include <windows.h>

namespace kelto::base {

UniqueHandle::operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

void UniqueHandle::reset(void* handle) {
  if (*this) ::CloseHandle(handle_);
  handle_ = handle;
}

std::optional<std::wstring> widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string windowsErrorText(unsigned long code) {
  constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buf[512];
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                             static_cast<DWORD>(std::size(buf)), nullptr);
  // A system installed in another language may have no English messages at all.
  if (n == 0) n = ::FormatMessageW(flags, nullptr, code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) return "Windows error " + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ')) --n;
  return narrow(std::wstring_view(buf, n));
}

Error windowsPathError(std::string_view op, std::string_view path, unsigned long code) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(windowsErrorText(code));
  return Error(std::move(text));
}

}  // namespace kelto::base
