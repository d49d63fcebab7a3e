// The tests' powershell.exe. Called as PowerShell (-NoProfile -NonInteractive -Command <text>) it runs
// the text through `cmd.exe /d /s /c` and exits with cmd's code, or, with KELTO_STAND_IN_ARGS set in its
// environment, writes the arguments it received as the system's parser splits its command line, each
// in UTF-8 and ended by a NUL byte. Its other modes are for commands to call it by its path:
//   --write N     N bytes of digits to standard output in one write
//   --bytes HEX   the bytes HEX spells to standard output
//   --lines TAG N "TAG-i" lines for i from 1 to N, each to standard output and then standard error,
//                 one write for each line
//   --exit HEX    exits with the 32-bit status HEX
//   --sleep       writes "pid <its pid>" and a line break, then sleeps for two minutes
//   --orphan      starts itself with --sleep, holding the same output, and exits at once
//   --detach GO DONE  starts itself with --after GO DONE, holding no handle of its own, and exits
//   --after GO DONE   waits up to two minutes for the named event GO, then sets the named event DONE
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void writeOut(const std::string& bytes) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}

void writeErr(const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring selfPath() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return std::wstring(buf, n);
}

// Starts command line, with this process's standard handles unless detached; waits for it when wait
// is set.
int start(std::wstring line, bool wait, bool detached = false) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!detached) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, !detached, detached ? DETACHED_PROCESS : 0, nullptr,
                        nullptr, &si, &pi)) {
    writeErr("stand-in: cannot start " + utf8(line) + "\n");
    return 126;
  }
  ::CloseHandle(pi.hThread);
  DWORD code = 0;
  if (wait) {
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::GetExitCodeProcess(pi.hProcess, &code);
  }
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

int powershell(const std::vector<std::wstring>& args) {
  if (::GetEnvironmentVariableW(L"KELTO_STAND_IN_ARGS", nullptr, 0) != 0) {
    std::string out;
    for (const auto& a : args) out += utf8(a) + '\0';
    writeOut(out);
    return 0;
  }
  if (args.size() != 5 || args[1] != L"-NoProfile" || args[2] != L"-NonInteractive" || args[3] != L"-Command") {
    writeErr("stand-in: not called as PowerShell\n");
    return 64;
  }
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  // With /s, cmd takes everything between the first and the last quote as the command, unchanged.
  return start(L"\"" + std::wstring(system, n) + L"\\cmd.exe\" /d /s /c \"" + args[4] + L"\"", true);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  ::LocalFree(argv);
  std::wstring mode = args.size() > 1 ? args[1] : L"";
  if (mode == L"--write" && args.size() == 3) {
    std::string bytes(std::wcstoul(args[2].c_str(), nullptr, 10), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('0' + i % 10);
    writeOut(bytes);
    return 0;
  }
  if (mode == L"--bytes" && args.size() == 3) {
    std::string bytes;
    for (size_t i = 0; i + 1 < args[2].size(); i += 2) {
      bytes += static_cast<char>(std::wcstoul(args[2].substr(i, 2).c_str(), nullptr, 16));
    }
    writeOut(bytes);
    return 0;
  }
  if (mode == L"--lines" && args.size() == 4) {
    std::string tag = utf8(args[2]);
    unsigned long count = std::wcstoul(args[3].c_str(), nullptr, 10);
    for (unsigned long i = 1; i <= count; ++i) {
      std::string line = tag + "-" + std::to_string(i) + "\n";
      writeOut(line);
      writeErr(line);
    }
    return 0;
  }
  if (mode == L"--exit" && args.size() == 3) {
    ::ExitProcess(static_cast<UINT>(std::wcstoul(args[2].c_str(), nullptr, 16)));
  }
  if (mode == L"--sleep") {
    writeOut("pid " + std::to_string(::GetCurrentProcessId()) + "\n");
    ::Sleep(120'000);
    return 0;
  }
  if (mode == L"--orphan") return start(L"\"" + selfPath() + L"\" --sleep", false);
  if (mode == L"--detach" && args.size() == 4) {
    return start(L"\"" + selfPath() + L"\" --after " + args[2] + L" " + args[3], false, true);
  }
  if (mode == L"--after" && args.size() == 4) {
    HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, args[2].c_str());
    HANDLE done = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, args[3].c_str());
    if (go == nullptr || done == nullptr || ::WaitForSingleObject(go, 120'000) != WAIT_OBJECT_0) return 1;
    ::SetEvent(done);
    return 0;
  }
  return powershell(args);
}
