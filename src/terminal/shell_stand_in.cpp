// The terminal tests' shell, built as powershell.exe beside the test so that the default shell finds
// it. It starts by writing "ready <columns>x<rows> pid <its pid> args [<its arguments>]", then reads
// lines from the console and answers each:
//   size    "size <columns>x<rows>" of the console window
//   text    "h\u00e9llo \u20ac" written as UTF-16, which the console passes on as UTF-8
//   child   starts itself with --sleep, detached from the console, and writes "sleeper <its pid>"
//   exit N  exits with status N
//   other   "echo: <line>"
// With --sleep it sleeps for two minutes; with --say WORD --exit N it writes WORD and exits with N at
// once; with --count N it writes the numbers 1 to N, one a line, and exits.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

HANDLE in;
HANDLE out;

// A console program normally finds its console in its standard handles; a pseudo console that leaves
// them empty (Wine's does) is still reachable by name.
HANDLE consoleHandle(DWORD which, const wchar_t* name) {
  HANDLE h = ::GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) return h;
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

void say(const std::wstring& text) {
  DWORD n = 0;
  std::wstring line = text + L"\r\n";
  ::WriteConsoleW(out, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

std::wstring size() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(out, &info)) return L"unknown";
  return std::to_wstring(info.srWindow.Right - info.srWindow.Left + 1) + L"x" +
         std::to_wstring(info.srWindow.Bottom - info.srWindow.Top + 1);
}

std::wstring arguments() {
  // Everything after the program's own name.
  std::wstring line = ::GetCommandLineW();
  std::size_t i = 0;
  if (!line.empty() && line[0] == L'"') {
    i = line.find(L'"', 1);
    i = i == std::wstring::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != L' ' && line[i] != L'\t') ++i;
  }
  while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
  return line.substr(i);
}

void startChild() {
  wchar_t self[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  std::wstring line = L"\"" + std::wstring(self, n) + L"\" --sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Detached, it does not end with the console: only what ends the shell's whole tree ends it.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    say(L"child failed");
    return;
  }
  say(L"sleeper " + std::to_wstring(pi.dwProcessId));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  in = consoleHandle(STD_INPUT_HANDLE, L"CONIN$");
  out = consoleHandle(STD_OUTPUT_HANDLE, L"CONOUT$");
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"--sleep") {
    ::Sleep(120'000);
    return 0;
  }
  if (mode == L"--count" && argc == 3) {
    long count = std::wcstol(argv[2], nullptr, 10);
    for (long i = 1; i <= count; ++i) say(std::to_wstring(i));
    return 0;
  }
  if (mode == L"--say" && argc == 5) {
    say(argv[2]);
    return std::wcstol(argv[4], nullptr, 10);
  }
  say(L"ready " + size() + L" pid " + std::to_wstring(::GetCurrentProcessId()) + L" args [" + arguments() + L"]");
  std::wstring pending;
  for (;;) {
    wchar_t buf[256];
    DWORD n = 0;
    if (!::ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr) || n == 0) return 99;
    pending.append(buf, n);
    for (std::size_t eol; (eol = pending.find(L'\n')) != std::wstring::npos;) {
      std::wstring line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == L'\r') line.pop_back();
      if (line == L"size") {
        say(L"size " + size());
      } else if (line == L"text") {
        say(L"h\u00e9llo \u20ac");
      } else if (line == L"child") {
        startChild();
      } else if (line.starts_with(L"exit ")) {
        return std::wcstol(line.c_str() + 5, nullptr, 10);
      } else {
        say(L"echo: " + line);
      }
    }
  }
}
