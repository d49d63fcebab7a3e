#include "wdupdate/command.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/quote.h"
#include "base/win32.h"

namespace kelto::wdupdate {
namespace {

using base::UniqueHandle;
using Clock = std::chrono::steady_clock;

// Output beyond this is read and dropped: schtasks says little, and a runaway program must not grow
// the caller's memory.
constexpr std::size_t kMaxOutput = 64 * 1024;
// How often a running command's pipe is looked at; its exit ends the wait at once.
constexpr DWORD kPollMs = 20;
// The creation flags of a process that must outlive its starter and the starter's job object.
constexpr DWORD kDetachedFlags = CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;

std::wstring environment(const wchar_t* name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(n < size ? n : 0);
  return value;
}

std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> out;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(L';', start);
    std::wstring item = list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!item.empty()) out.push_back(std::move(item));
    if (end == std::wstring::npos) return out;
    start = end + 1;
  }
}

bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool endsWithNoCase(const std::wstring& text, const std::wstring& suffix) {
  if (suffix.size() > text.size()) return false;
  return ::CompareStringOrdinal(text.c_str() + text.size() - suffix.size(), static_cast<int>(suffix.size()),
                                suffix.c_str(), static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

// The file that program names: a path as it is, a bare name in the directories of PATH, tried as it
// is when it already has one of the extensions of PATHEXT and then with each of them. The current
// directory is not searched: a command the watchdog runs must not come from wherever it was started.
base::Result<std::wstring> lookPath(const std::string& program) {
  if (program.empty()) return base::fail("exec: no command");
  auto wide = base::widen(program);
  if (!wide) return base::fail(base::windowsPathError("exec", program, base::kErrorNoUnicodeTranslation));
  if (wide->find_first_of(L"\\/:") != std::wstring::npos) return *wide;
  std::wstring pathExt = environment(L"PATHEXT");
  auto exts = splitList(pathExt.empty() ? L".COM;.EXE;.BAT;.CMD" : pathExt);
  bool hasExt = std::any_of(exts.begin(), exts.end(), [&](const std::wstring& e) { return endsWithNoCase(*wide, e); });
  for (const auto& dir : splitList(environment(L"PATH"))) {
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    base += *wide;
    if (hasExt && isFile(base)) return base;
    for (const auto& ext : exts) {
      if (isFile(base + ext)) return base + ext;
    }
  }
  return base::fail("exec: " + base::quote(program) + ": executable file not found in %PATH%");
}

// One word of a command line, quoted so that CommandLineToArgvW (and the C runtime) gives it back as
// it is: backslashes are literal except before a quote, where they and the quote are escaped.
void appendArg(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else {
      if (c == L'"') line.append(slashes + 1, L'\\');
      slashes = 0;
    }
    line += c;
  }
  line.append(slashes, L'\\');
  line += L'"';
}

struct Command {
  std::wstring file;
  std::wstring line;
};

base::Result<Command> prepare(const std::vector<std::string>& argv) {
  auto file = lookPath(argv.empty() ? std::string() : argv[0]);
  if (!file) return base::fail(file.error());
  Command c{std::move(*file), {}};
  for (const auto& word : argv) {
    auto wide = base::widen(word);
    if (!wide) return base::fail(base::windowsPathError("fork/exec", base::narrow(c.file), base::kErrorNoUnicodeTranslation));
    appendArg(c.line, *wide);
  }
  return c;
}

// NUL, inheritable, for a child's standard handles.
base::Result<UniqueHandle> openNul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle h(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr));
  if (!h) return base::fail(base::windowsPathError("open", "NUL", ::GetLastError()));
  return h;
}

// Starts the command with exactly the handles given inherited (stdin, stdout, stderr), so that a
// process started meanwhile by another thread never holds this one's pipe, nor this one another's.
base::Result<PROCESS_INFORMATION> start(const Command& c, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                                        WORD show) {
  auto startError = [&](DWORD code) { return base::fail(base::windowsPathError("fork/exec", base::narrow(c.file), code)); };
  std::array<HANDLE, 3> inherit{in, out, err};
  size_t count = std::unique(inherit.begin(), inherit.end()) - inherit.begin();
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return startError(::GetLastError());
  struct Release {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Release() { ::DeleteProcThreadAttributeList(list); }
  } release{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(), count * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    return startError(::GetLastError());
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = show;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  std::wstring line = c.line;  // CreateProcessW may write into it
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(c.file.c_str(), line.data(), nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &si.StartupInfo, &pi)) {
    return startError(::GetLastError());
  }
  return pi;
}

// Appends what the pipe holds now, without waiting for more; false once the pipe has ended.
bool drain(HANDLE pipe, std::string& output) {
  char buf[4096];
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) return false;
    output.append(buf, std::min<std::size_t>(n, kMaxOutput - std::min(kMaxOutput, output.size())));
  }
}

}  // namespace

base::Result<CommandResult> runCommand(const std::vector<std::string>& argv, std::chrono::nanoseconds timeout) {
  auto c = prepare(argv);
  if (!c) return base::fail(c.error());
  const std::string& program = argv[0];
  auto nul = openNul();
  if (!nul) return base::fail(nul.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    return base::fail(base::windowsPathError("fork/exec", base::narrow(c->file), ::GetLastError()));
  }
  UniqueHandle outRead(readEnd), outWrite(writeEnd);
  ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);

  auto pi = start(*c, nul->get(), outWrite.get(), outWrite.get(), CREATE_NO_WINDOW, SW_HIDE);
  if (!pi) return base::fail(pi.error());
  UniqueHandle process(pi->hProcess), thread(pi->hThread);
  outWrite.reset();

  CommandResult result;
  const auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    drain(outRead.get(), result.output);
    if (::WaitForSingleObject(process.get(), kPollMs) == WAIT_OBJECT_0) break;
    if (Clock::now() >= deadline) {
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), 5000);
      timedOut = true;
      break;
    }
  }
  // The command has ended, so all it wrote is in the pipe; what its own children may still write is
  // not waited for.
  drain(outRead.get(), result.output);
  if (timedOut) return base::fail(program + ": timed out after " + base::durationText(timeout));
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  result.exitCode = static_cast<int>(code);
  return result;
}

base::Result<void> launchDetached(const std::vector<std::string>& argv, const std::string&) {
  auto c = prepare(argv);
  if (!c) return base::fail(c.error());
  auto nul = openNul();
  if (!nul) return base::fail(nul.error());
  auto pi = start(*c, nul->get(), nul->get(), nul->get(), kDetachedFlags, SW_HIDE);
  if (!pi) return base::fail(pi.error());
  ::CloseHandle(pi->hThread);
  ::CloseHandle(pi->hProcess);
  return {};
}

}  // namespace kelto::wdupdate
