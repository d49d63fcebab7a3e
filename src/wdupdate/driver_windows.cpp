#include <windows.h>

#include <string>

#include "base/win32.h"
#include "wdupdate/driver.h"

namespace kelto::wdupdate {

base::Result<std::string> ownProgramPath() {
  // Long paths exceed MAX_PATH; the buffer grows until the whole name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::fail(base::Error("GetModuleFileName: " + base::windowsErrorText(::GetLastError())));
    if (n < buf.size()) return base::narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return base::fail("GetModuleFileName: path too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kelto::wdupdate
