// Terminals on Windows pseudo consoles: the shell runs attached to a pseudo console of its own, in a
// job object so that a kill takes what it started too. The console's output ends when the console is
// closed, which happens when the shell exits by itself or when the terminal is killed.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "base/win32.h"
#include "terminal/pty.h"

namespace kelto::terminal {

namespace {

using base::UniqueHandle;

constexpr wchar_t kDefaultShell[] = L"powershell.exe";
constexpr std::chrono::milliseconds kInputStall{5000};
constexpr DWORD kPipeBuffer = 64 * 1024;
// ProcThreadAttributeValue(ProcThreadAttributePseudoConsole, FALSE, TRUE, FALSE); mingw-w64 declares it
// only for builds that require Windows 10 1809.
constexpr DWORD_PTR kPseudoConsoleAttribute = 0x00020016;

using PseudoConsole = void*;  // HPCON

base::Error sysError(std::string_view op, DWORD code) {
  return base::Error(base::str(op, ": ", base::windowsErrorText(code)));
}

// The pseudo-console calls, looked up in kernel32 because systems before Windows 10 1809 lack them.
struct ConsoleApi {
  HRESULT(WINAPI* create)(COORD, HANDLE, HANDLE, DWORD, PseudoConsole*) = nullptr;
  HRESULT(WINAPI* resize)(PseudoConsole, COORD) = nullptr;
  void(WINAPI* close)(PseudoConsole) = nullptr;
  BOOL(WINAPI* initializeAttributes)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T) = nullptr;
  BOOL(WINAPI* updateAttribute)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T) = nullptr;
  std::string missing;  // the first call not found; empty when all are there
};

template <class Fn>
void bind(HMODULE module, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  if (fn == nullptr && missing.empty()) missing = name;
}

const ConsoleApi& consoleApi() {
  static const ConsoleApi api = [] {
    ConsoleApi a;
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    bind(kernel, "CreatePseudoConsole", a.create, a.missing);
    bind(kernel, "ResizePseudoConsole", a.resize, a.missing);
    bind(kernel, "ClosePseudoConsole", a.close, a.missing);
    bind(kernel, "InitializeProcThreadAttributeList", a.initializeAttributes, a.missing);
    bind(kernel, "UpdateProcThreadAttribute", a.updateAttribute, a.missing);
    return a;
  }();
  return api;
}

// One pipe between the agent and the pseudo console: the agent's end is overlapped, so that its reads
// and writes can be given up at a kill or after a stall; the console's end is synchronous, as the
// pseudo console requires.
struct ConsolePipe {
  UniqueHandle agent;
  UniqueHandle console;
};

base::Result<ConsolePipe> makeConsolePipe(bool agentReads) {
  // Process ids are reused, and a pipe of an earlier process may still be open under its name: the
  // nonce keeps this process's names its own.
  static const std::wstring prefix = L"\\\\.\\pipe\\kelto-terminal-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                     std::to_wstring(std::random_device{}()) + L"-";
  static std::atomic<unsigned long> serial{0};
  std::wstring name = prefix + std::to_wstring(serial.fetch_add(1));
  const char* op = agentReads ? "create console output pipe" : "create console input pipe";
  ConsolePipe p;
  DWORD direction = agentReads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  p.agent.reset(::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   kPipeBuffer, kPipeBuffer, 0, nullptr));
  if (!p.agent) return base::fail(sysError(op, ::GetLastError()));
  p.console.reset(::CreateFileW(name.c_str(), agentReads ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.console) return base::fail(sysError(op, ::GetLastError()));
  return p;
}

base::Result<UniqueHandle> makeEvent() {
  UniqueHandle e(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!e) return base::fail(sysError("create event", ::GetLastError()));
  return e;
}

// How an overlapped read or write ended.
struct IoResult {
  bool done = false;  // it completed by itself, successfully or not, rather than being given up
  bool ok = false;    // it succeeded (also one given up a moment too late)
  DWORD bytes = 0;    // the bytes it moved, also when given up
  DWORD error = 0;    // the system's code when it failed
};

// Waits for an overlapped operation on file, giving it up when stop is set or after timeoutMs.
IoResult finishIo(HANDLE file, OVERLAPPED& ov, HANDLE stop, DWORD timeoutMs) {
  HANDLE waits[2] = {ov.hEvent, stop};
  DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
  IoResult out;
  if (r != WAIT_OBJECT_0) ::CancelIoEx(file, &ov);
  // A cancelled operation still completes, and owns its buffer until it has.
  out.ok = ::GetOverlappedResult(file, &ov, &out.bytes, TRUE) != 0;
  out.error = out.ok ? 0 : ::GetLastError();
  out.done = r == WAIT_OBJECT_0;
  return out;
}

class WinPty final : public PtyProcess {
 public:
  WinPty(PseudoConsole console, UniqueHandle process, UniqueHandle job, bool inJob, UniqueHandle input,
         UniqueHandle output, UniqueHandle killed, UniqueHandle readEvent, UniqueHandle writeEvent)
      : console_(console),
        process_(std::move(process)),
        job_(std::move(job)),
        inJob_(inJob),
        input_(std::move(input)),
        output_(std::move(output)),
        killed_(std::move(killed)),
        readEvent_(std::move(readEvent)),
        writeEvent_(std::move(writeEvent)) {
    closer_ = std::thread([this] { closeWhenDone(); });
  }

  ~WinPty() override {
    // Owning the shell means never leaving it running.
    if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) kill();
    // Without a reader the console cannot be held up by output that nobody takes.
    {
      std::lock_guard lock(readMu_);
      output_.reset();
    }
    closer_.join();
  }

  void kill() override {
    std::lock_guard lock(stateMu_);
    if (killedFlag_) return;
    killedFlag_ = true;
    if (inJob_) {
      ::TerminateJobObject(job_.get(), 1);
    } else {
      ::TerminateProcess(process_.get(), 1);
    }
    ::SetEvent(killed_.get());
  }

  base::Result<std::size_t> read(std::span<char> buf) override {
    std::lock_guard lock(readMu_);
    if (!output_) return 0;
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = readEvent_.get();
      DWORD n = 0;
      IoResult r;
      if (::ReadFile(output_.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, &ov)) {
        r = IoResult{true, true, n, 0};
      } else if (::GetLastError() == ERROR_IO_PENDING) {
        r = finishIo(output_.get(), ov, killed_.get(), INFINITE);
      } else {
        r.error = ::GetLastError();
        r.done = true;
      }
      if (r.ok && r.bytes > 0) return r.bytes;
      if (r.ok) continue;  // an empty message
      // The console has closed (its output is a broken pipe), or the terminal was killed.
      output_.reset();
      if (!r.done || r.error == ERROR_BROKEN_PIPE || r.error == ERROR_OPERATION_ABORTED) return 0;
      return base::fail(sysError("read terminal", r.error));
    }
  }

  base::Result<void> resize(std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard lock(consoleMu_);
    if (console_ == nullptr) return base::fail("resize terminal: terminal closed");
    HRESULT hr = consoleApi().resize(console_, COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
    if (FAILED(hr)) return base::fail(sysError("resize terminal", static_cast<DWORD>(hr)));
    return {};
  }

  std::int64_t wait() override {
    HANDLE waits[2] = {process_.get(), killed_.get()};
    DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    std::lock_guard lock(stateMu_);
    if (killedFlag_ || r != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return -1;
    return std::int64_t{code};
  }

  base::Result<std::size_t> write(std::string_view data) override {
    std::lock_guard lock(writeMu_);
    if (::WaitForSingleObject(killed_.get(), 0) == WAIT_OBJECT_0) return base::fail("write terminal: terminal closed");
    std::size_t done = 0;
    // A program that takes no input must not hold the caller (the session's reader, with every frame
    // behind this one) for longer than kInputStall; after such a wait, input waits for nothing until
    // the program takes some again.
    DWORD waitMs = inputStalled_ ? 0 : static_cast<DWORD>(kInputStall.count());
    while (done < data.size()) {
      OVERLAPPED ov{};
      ov.hEvent = writeEvent_.get();
      DWORD n = 0;
      DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, kPipeBuffer));
      IoResult r;
      if (::WriteFile(input_.get(), data.data() + done, size, &n, &ov)) {
        r = IoResult{true, true, n, 0};
      } else if (::GetLastError() == ERROR_IO_PENDING) {
        r = finishIo(input_.get(), ov, killed_.get(), waitMs);
      } else {
        r.error = ::GetLastError();
        r.done = true;
      }
      done += r.bytes;
      if (r.ok && r.bytes > 0) {
        inputStalled_ = false;
        waitMs = static_cast<DWORD>(kInputStall.count());
        continue;
      }
      if (::WaitForSingleObject(killed_.get(), 0) == WAIT_OBJECT_0) return base::fail("write terminal: terminal closed");
      if (!r.done) {
        inputStalled_ = true;
        return base::fail(base::str("write terminal: no input taken for ", base::durationText(kInputStall), ", ",
                                    data.size() - done, " of ", data.size(), " bytes dropped"));
      }
      if (!r.ok) return base::fail(sysError("write terminal", r.error));
    }
    return done;
  }

 private:
  // The closer's task: once the shell has exited or the terminal is killed, the console is closed,
  // which ends its output after the last of it has been written.
  void closeWhenDone() {
    HANDLE waits[2] = {process_.get(), killed_.get()};
    ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    PseudoConsole console;
    {
      std::lock_guard lock(consoleMu_);
      console = std::exchange(console_, nullptr);
    }
    consoleApi().close(console);
  }

  std::mutex consoleMu_;  // resize against the closer
  PseudoConsole console_;
  const UniqueHandle process_;
  const UniqueHandle job_;
  const bool inJob_;
  const UniqueHandle input_;
  std::mutex readMu_;  // the output task's reads against the destructor
  UniqueHandle output_;
  const UniqueHandle killed_;  // a manual-reset event, set by the first kill
  const UniqueHandle readEvent_;
  const UniqueHandle writeEvent_;

  std::mutex writeMu_;
  bool inputStalled_ = false;

  std::mutex stateMu_;
  bool killedFlag_ = false;

  std::thread closer_;
};

class AttributeList {
 public:
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  base::Result<void> init(const ConsoleApi& api, PseudoConsole console) {
    SIZE_T size = 0;
    api.initializeAttributes(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!api.initializeAttributes(list, 1, 0, &size)) {
      return base::fail(sysError("initialize process attributes", ::GetLastError()));
    }
    list_ = list;
    if (!api.updateAttribute(list_, 0, kPseudoConsoleAttribute, console, sizeof console, nullptr, nullptr)) {
      return base::fail(sysError("set pseudo console attribute", ::GetLastError()));
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Closes a pseudo console that no terminal has taken over yet.
struct ConsoleGuard {
  PseudoConsole console = nullptr;
  ~ConsoleGuard() {
    if (console != nullptr) consoleApi().close(console);
  }
};

base::Result<std::unique_ptr<PtyProcess>> startShell(const std::string& shell) {
  const ConsoleApi& api = consoleApi();
  if (!api.missing.empty()) return base::fail(base::str("pseudo console: ", api.missing, " is not available"));

  // The command line travels as a C string: a NUL byte would silently cut it short.
  if (shell.find('\0') != std::string::npos) return base::fail(base::str("start ", base::quote(shell), ": NUL byte"));
  std::wstring line = kDefaultShell;
  if (!shell.empty()) {
    auto wide = base::widen(shell);
    if (!wide) return base::fail(base::str("start ", base::quote(shell), ": ", base::windowsErrorText(base::kErrorNoUnicodeTranslation)));
    line = std::move(*wide);
  }

  auto input = makeConsolePipe(false);
  if (!input) return base::fail(input.error());
  auto output = makeConsolePipe(true);
  if (!output) return base::fail(output.error());
  auto killed = makeEvent();
  if (!killed) return base::fail(killed.error());
  auto readEvent = makeEvent();
  if (!readEvent) return base::fail(readEvent.error());
  auto writeEvent = makeEvent();
  if (!writeEvent) return base::fail(writeEvent.error());
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return base::fail(sysError("create job object", ::GetLastError()));

  ConsoleGuard console;
  HRESULT hr = api.create(COORD{static_cast<SHORT>(kInitialCols), static_cast<SHORT>(kInitialRows)},
                          input->console.get(), output->console.get(), 0, &console.console);
  if (FAILED(hr)) return base::fail(sysError("create pseudo console", static_cast<DWORD>(hr)));
  // The console holds its own copies; with ours gone, its output ends when it closes.
  input->console.reset();
  output->console.reset();

  AttributeList attrs;
  if (auto r = attrs.init(api, console.console); !r) return base::fail(r.error());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // Standard handles left empty connect to the pseudo console; without the flag the shell would be
  // handed the agent's own standard handles (a log file, or nothing) whenever those are not a console.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts can escape a kill.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                        nullptr, nullptr, &si.StartupInfo, &pi)) {
    return base::fail(sysError(base::str("start ", base::quote(base::narrow(line))), ::GetLastError()));
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  bool inJob = ::AssignProcessToJobObject(job.get(), process.get()) != 0;
  if (!inJob) {
    base::log::print(base::str("kelto-agent: terminal ", base::quote(base::narrow(line)),
                               ": assign process to job object: ", base::windowsErrorText(::GetLastError()),
                               "; a stop ends the shell alone"));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return base::fail(sysError(base::str("start ", base::quote(base::narrow(line))), err));
  }
  return std::make_unique<WinPty>(std::exchange(console.console, nullptr), std::move(process), std::move(job), inJob,
                                  std::move(input->agent), std::move(output->agent), std::move(*killed),
                                  std::move(*readEvent), std::move(*writeEvent));
}

}  // namespace

base::Result<std::unique_ptr<PtyProcess>> openPty(const std::string& shell) {
  auto pty = startShell(shell);
  if (!pty) return base::fail(base::Error::wrap("open terminal: ", pty.error()));
  return pty;
}

}  // namespace kelto::terminal
