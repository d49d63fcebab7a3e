// Command jobs on Windows: `powershell.exe -NoProfile -NonInteractive -Command <command>` in a job
// object of its own, its two output pipes read on one thread until both end or the job is cancelled.
#include "exec/exec.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "base/win32.h"

namespace kelto::exec {
namespace {

constexpr std::size_t kChunkSize = 4096;
constexpr wchar_t kProgram[] = L"powershell.exe";
constexpr std::string_view kProgramName = "powershell.exe";

using base::UniqueHandle;

base::Error sysError(std::string_view op, DWORD code) {
  return base::Error(base::str(op, ": ", base::windowsErrorText(code)));
}

std::wstring environmentVariable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

bool isAbsolute(std::wstring_view dir) {
  if (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) return true;
  return dir.starts_with(L"\\\\");
}

// The program on the search path. Only absolute entries count: a relative one (the working directory
// among them) would run whatever powershell.exe happens to lie where the agent was started.
base::Result<std::wstring> lookPath() {
  std::wstring path = environmentVariable(L"PATH");
  std::wstring_view rest = path;
  while (!rest.empty()) {
    std::wstring dir;
    // An entry may be quoted, and a quoted one may hold the separator.
    bool quoted = false;
    std::size_t i = 0;
    for (; i < rest.size() && (quoted || rest[i] != L';'); ++i) {
      if (rest[i] == L'"') {
        quoted = !quoted;
      } else {
        dir += rest[i];
      }
    }
    rest.remove_prefix(i < rest.size() ? i + 1 : i);
    if (!isAbsolute(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring candidate = dir + kProgram;
    DWORD attrs = ::GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
  }
  return base::fail(base::str("exec: ", base::quote(kProgramName), ": executable file not found in %PATH%"));
}

// One argument as CommandLineToArgvW splits command lines: quoted when empty or holding blanks or
// quotes; inside the quotes, backslashes are doubled where a quote follows them (the closing one too)
// and each quote is escaped.
void appendArgument(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// A pipe whose reading end is ours and overlapped, so that a read can be given up when the job is
// cancelled even while some process outside the job still holds the writing end. The writing end is
// an ordinary synchronous handle that the child inherits.
struct OutputPipe {
  UniqueHandle read;
  UniqueHandle write;
};

base::Result<OutputPipe> makeOutputPipe() {
  // Process ids are reused, and a pipe of an earlier process may still be open under its name: the
  // nonce keeps this process's names its own.
  static const std::wstring prefix = L"\\\\.\\pipe\\kelto-exec-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                     std::to_wstring(std::random_device{}()) + L"-";
  static std::atomic<unsigned long> serial{0};
  std::wstring name = prefix + std::to_wstring(serial.fetch_add(1));
  OutputPipe p;
  p.read.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                  kChunkSize, kChunkSize * 16, 0, nullptr));
  if (!p.read) return base::fail(sysError("create output pipe", ::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.write) return base::fail(sysError("create output pipe", ::GetLastError()));
  return p;
}

// A manual-reset event, unset.
base::Result<UniqueHandle> makeEvent(std::string_view what) {
  UniqueHandle e(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!e) return base::fail(sysError(base::str("create ", what, " event"), ::GetLastError()));
  return e;
}

// The job's processes as the cancellation callback sees them; it may run on another thread at any
// time, also while run() is returning, so it holds its own reference.
class Tree {
 public:
  Tree(UniqueHandle job, UniqueHandle cancelled) : job_(std::move(job)), cancelled_(std::move(cancelled)) {}

  // Set once the process runs; without a job (one that could not be assigned) only it is ended.
  void started(UniqueHandle process, bool inJob) {
    std::lock_guard lock(mu_);
    process_ = std::move(process);
    inJob_ = inJob;
  }

  // Ends every process of the job at once and wakes the reader: a process that holds the pipes must
  // not keep the job alive.
  void kill() {
    {
      std::lock_guard lock(mu_);
      if (inJob_) {
        ::TerminateJobObject(job_.get(), 1);
      } else if (process_) {
        ::TerminateProcess(process_.get(), 1);
      }
    }
    ::SetEvent(cancelled_.get());
  }

  // What the job started may run on once the job has ended by itself, as it would without a job:
  // only a job that is cancelled or an agent that dies takes them along.
  void release() {
    std::lock_guard lock(mu_);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION none{};
    ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &none, sizeof none);
    process_.reset();
    inJob_ = false;
  }

  HANDLE job() const { return job_.get(); }
  HANDLE cancelledEvent() const { return cancelled_.get(); }

 private:
  std::mutex mu_;
  UniqueHandle job_;
  UniqueHandle cancelled_;
  UniqueHandle process_;
  bool inJob_ = false;
};

// A job object whose processes all die when its last handle closes, so that a job never outlives an
// agent that dies while it runs.
base::Result<UniqueHandle> makeJobObject() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return base::fail(sysError("create job object", ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return base::fail(sysError("set job object limits", ::GetLastError()));
  }
  return job;
}

class AttributeList {
 public:
  base::Result<void> init(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, count, 0, &size)) {
      return base::fail(sysError("initialize process attributes", ::GetLastError()));
    }
    list_ = list;
    return {};
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Started {
  UniqueHandle process;
  UniqueHandle thread;
};

// Starts PowerShell suspended with exactly the three given handles inherited: any other inheritable
// handle of the agent, another job's pipe ends among them, must not reach the job and keep a pipe open.
base::Result<Started> startProcess(const std::wstring& program, const std::string& command, HANDLE in, HANDLE out,
                                   HANDLE err) {
  auto startError = [&](DWORD code) { return base::windowsPathError("fork/exec", base::narrow(program), code); };
  // The command travels as a C string: an embedded NUL would silently cut it short.
  if (command.find('\0') != std::string::npos) return base::fail(startError(ERROR_INVALID_PARAMETER));
  auto wideCommand = base::widen(command);
  if (!wideCommand) return base::fail(startError(base::kErrorNoUnicodeTranslation));
  std::wstring line;
  for (std::wstring_view arg : {std::wstring_view(kProgram), std::wstring_view(L"-NoProfile"),
                                std::wstring_view(L"-NonInteractive"), std::wstring_view(L"-Command")}) {
    appendArgument(line, arg);
  }
  appendArgument(line, *wideCommand);

  AttributeList attrs;
  if (auto r = attrs.init(1); !r) return base::fail(r.error());
  std::array<HANDLE, 3> inherited{in, out, err};
  if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   sizeof inherited, nullptr, nullptr)) {
    return base::fail(sysError("set inherited handles", ::GetLastError()));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts can escape it.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return base::fail(startError(::GetLastError()));
  }
  return Started{UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread)};
}

struct Stream {
  const char* name;
  OutputPipe pipe;
  UniqueHandle event;
  OVERLAPPED overlapped{};
  std::array<char, kChunkSize> buffer{};
  bool pending = false;
  bool open = true;
};

// Starts the next read of s; a read that completes at once is handed to emit here.
void startRead(Stream& s, const std::function<void(const job::Chunk&)>& emit) {
  while (s.open && !s.pending) {
    s.overlapped = OVERLAPPED{};
    s.overlapped.hEvent = s.event.get();
    DWORD n = 0;
    if (::ReadFile(s.pipe.read.get(), s.buffer.data(), static_cast<DWORD>(s.buffer.size()), &n, &s.overlapped)) {
      if (n > 0) emit(job::Chunk{s.name, std::string(s.buffer.data(), n)});
      continue;
    }
    if (::GetLastError() == ERROR_IO_PENDING) {
      s.pending = true;
    } else {
      // End of stream (a broken pipe) or a read error: the stream is over, silently.
      s.open = false;
    }
  }
}

// Copies both streams to emit until both end or the job is cancelled. One thread reads both pipes,
// so emit calls are serialised without a lock of their own.
std::optional<base::Error> pump(Stream& out, Stream& err, HANDLE cancelled,
                                const std::function<void(const job::Chunk&)>& emit) {
  std::array<Stream*, 2> streams{&out, &err};
  std::optional<base::Error> failure;
  for (;;) {
    for (Stream* s : streams) startRead(*s, emit);
    std::vector<HANDLE> waits{cancelled};
    std::vector<Stream*> waiting;
    for (Stream* s : streams) {
      if (s->pending) {
        waits.push_back(s->event.get());
        waiting.push_back(s);
      }
    }
    if (waiting.empty()) return std::nullopt;
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) break;
    if (r < WAIT_OBJECT_0 + 1 || r >= WAIT_OBJECT_0 + waits.size()) {
      failure = sysError("wait for output", ::GetLastError());
      break;
    }
    Stream& s = *waiting[r - WAIT_OBJECT_0 - 1];
    DWORD n = 0;
    s.pending = false;
    if (::GetOverlappedResult(s.pipe.read.get(), &s.overlapped, &n, FALSE)) {
      if (n > 0) emit(job::Chunk{s.name, std::string(s.buffer.data(), n)});
    } else {
      s.open = false;
    }
  }
  // A read still pending is given up before its buffer goes away.
  for (Stream* s : streams) {
    if (!s->pending) continue;
    ::CancelIoEx(s->pipe.read.get(), &s->overlapped);
    DWORD n = 0;
    ::GetOverlappedResult(s->pipe.read.get(), &s->overlapped, &n, TRUE);
    s->pending = false;
  }
  return failure;
}

}  // namespace

std::pair<job::ExitCode, std::optional<base::Error>> run(const base::ContextPtr& ctx, const job::Request& request,
                                               const std::function<void(const job::Chunk&)>& emit) {
  if (auto why = ctx->err()) return {-1, *why};

  auto program = lookPath();
  if (!program) return {-1, program.error()};

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return {-1, base::windowsPathError("open", "NUL", ::GetLastError())};
  auto outPipe = makeOutputPipe();
  if (!outPipe) return {-1, outPipe.error()};
  auto errPipe = makeOutputPipe();
  if (!errPipe) return {-1, errPipe.error()};
  auto job = makeJobObject();
  if (!job) return {-1, job.error()};
  auto cancelled = makeEvent("cancel");
  if (!cancelled) return {-1, cancelled.error()};
  auto tree = std::make_shared<Tree>(std::move(*job), std::move(*cancelled));
  auto outEvent = makeEvent("read");
  if (!outEvent) return {-1, outEvent.error()};
  auto errEvent = makeEvent("read");
  if (!errEvent) return {-1, errEvent.error()};

  auto started = startProcess(*program, request.command, nul.get(), outPipe->write.get(), errPipe->write.get());
  if (!started) return {-1, started.error()};
  // An agent kept in a job that allows no nested one still runs the job, and a cancel then ends
  // PowerShell alone.
  bool inJob = ::AssignProcessToJobObject(tree->job(), started->process.get()) != 0;
  if (!inJob) {
    base::log::print(base::str("kelto-agent: job ", base::quote(request.id),
                               ": assign process to job object: ", base::windowsErrorText(::GetLastError()),
                               "; a cancel ends PowerShell alone"));
  }
  HANDLE own = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), started->process.get(), ::GetCurrentProcess(), &own,
                    PROCESS_TERMINATE, FALSE, 0);
  tree->started(UniqueHandle(own), inJob);
  base::Registration onCancel = ctx->onDone([tree] { tree->kill(); });
  // Whatever way run() leaves, PowerShell is not left running behind it; a cancelled context decides
  // the outcome before any error of the way out.
  auto abandon = [&](base::Error error) -> std::pair<job::ExitCode, std::optional<base::Error>> {
    tree->kill();
    ::WaitForSingleObject(started->process.get(), INFINITE);
    onCancel.release();
    if (auto why = ctx->err()) return {-1, *why};
    return {-1, std::move(error)};
  };
  if (::ResumeThread(started->thread.get()) == static_cast<DWORD>(-1)) {
    return abandon(sysError("resume process", ::GetLastError()));
  }
  started->thread.reset();
  // Only the child may hold the writing ends, or the streams would never end.
  nul.reset();
  outPipe->write.reset();
  errPipe->write.reset();

  auto out = std::make_unique<Stream>(Stream{"stdout", std::move(*outPipe), std::move(*outEvent)});
  auto err = std::make_unique<Stream>(Stream{"stderr", std::move(*errPipe), std::move(*errEvent)});
  if (auto failure = pump(*out, *err, tree->cancelledEvent(), emit)) return abandon(*failure);

  // The streams have ended: PowerShell has closed them, or has been terminated with its job.
  if (::WaitForSingleObject(started->process.get(), INFINITE) == WAIT_FAILED) {
    return abandon(sysError("wait", ::GetLastError()));
  }
  onCancel.release();
  if (auto why = ctx->err()) return {-1, *why};
  tree->release();
  DWORD code = 0;
  if (!::GetExitCodeProcess(started->process.get(), &code)) return {-1, sysError("get exit code", ::GetLastError())};
  // A status with the top bit set (an NTSTATUS such as an access violation) keeps all its 32 bits.
  return {job::ExitCode{code}, std::nullopt};
}

}  // namespace kelto::exec
