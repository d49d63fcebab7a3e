// The capture helper on Windows: a service runs in session 0, which cannot see the user's screen, so
// each session's driver starts this program as "capture-helper" in the active console session,
// under the service's own account moved to that session, and relays through two anonymous pipes.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <userenv.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "base/log.h"
#include "remote/au_stream.h"
#include "remote/capture_loop.h"
#include "remote/helper_driver.h"
#include "remote/manager.h"
#include "remote/remote_windows.h"

namespace kelto::remote {
namespace {

using namespace std::chrono_literals;

// How long a helper whose output ended may take to exit before its code is read: the pipe closes a
// moment before the process has its exit code.
constexpr DWORD kExitGraceMs = 1000;

std::string systemError(DWORD code) { return base::windowsErrorText(code); }

base::Error lastError(const std::string& op) { return base::Error(op + ": " + systemError(::GetLastError())); }

base::Result<std::wstring> ownProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::fail(lastError("find own program: GetModuleFileNameW"));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// An environment block from CreateEnvironmentBlock, destroyed with its owner.
struct EnvironmentBlock {
  void* block = nullptr;
  ~EnvironmentBlock() {
    if (block != nullptr) ::DestroyEnvironmentBlock(block);
  }
};

// A process attribute list naming the only handles the helper inherits. Without it the helper would
// inherit every inheritable handle of the agent at that moment, the pipe ends of another session's
// helper being launched at the same time among them, which would keep that helper's output open
// after it ended.
class InheritList {
 public:
  base::Result<void> init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return base::fail(lastError("InitializeProcThreadAttributeList"));
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return base::fail(lastError("UpdateProcThreadAttribute(handle list)"));
    }
    return {};
  }
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<std::uint8_t> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A pipe end as a binary C runtime descriptor, which the access-unit stream reads and writes; the
// descriptor owns the handle from here on.
base::Result<base::UniqueFd> descriptorOf(base::UniqueHandle& handle, int flags, const char* name) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
  if (fd < 0) return base::fail(std::string("open descriptor for ") + name + ": too many open descriptors");
  handle.release();
  return base::UniqueFd(fd);
}

}  // namespace

HelperProcess::HelperProcess(base::UniqueHandle process, base::UniqueFd out, std::shared_ptr<base::UniqueFd> in)
    : process_(std::move(process)), out_(std::move(out)), in_(std::move(in)) {}

HelperProcess::~HelperProcess() { stop(); }

void HelperProcess::stop(bool graceful) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (graceful) ::WaitForSingleObject(process_.get(), kExitGraceMs);
  DWORD code = STILL_ACTIVE;
  if (!::GetExitCodeProcess(process_.get(), &code)) code = STILL_ACTIVE;
  char line[96];
  std::snprintf(line, sizeof line, "kelto-agent: capture helper exited (code=0x%lx)", static_cast<unsigned long>(code));
  base::log::print(line);
  ::TerminateProcess(process_.get(), 1);
  process_.reset();
  // The output's read end stays open until its reader is done: the C runtime closes a descriptor
  // only once a read in progress on it has returned, and the ended helper ends that read anyway.
  in_.reset();
}

bool inServiceSession() {
  DWORD session = 0;
  return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session == 0;
}

void prepareHelperStreams(int output, std::optional<int> input) {
  ::_setmode(output, _O_BINARY);
  if (input) ::_setmode(*input, _O_BINARY);
}

base::Result<void> enablePrivilege(void* token, const std::string& name) {
  auto wide = base::widen(name);
  LUID luid{};
  if (!wide || !::LookupPrivilegeValueW(nullptr, wide->c_str(), &luid)) {
    const DWORD code = wide ? ::GetLastError() : base::kErrorNoUnicodeTranslation;
    return base::fail("LookupPrivilegeValue(" + name + "): " + systemError(code));
  }
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Luid = luid;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::AdjustTokenPrivileges(static_cast<HANDLE>(token), FALSE, &tp, 0, nullptr, nullptr)) {
    return base::fail("AdjustTokenPrivileges(" + name + "): " + systemError(::GetLastError()));
  }
  return {};
}

base::Result<base::UniqueHandle> systemTokenInSession(std::uint32_t sessionId) {
  HANDLE raw = nullptr;
  constexpr DWORD kAccess = TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES |
                            TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
  if (!::OpenProcessToken(::GetCurrentProcess(), kAccess, &raw)) return base::fail(lastError("OpenProcessToken"));
  base::UniqueHandle own(raw);
  for (const char* privilege : {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege"}) {
    if (auto ok = enablePrivilege(own.get(), privilege); !ok) return base::fail(ok.error());
  }
  HANDLE dup = nullptr;
  if (!::DuplicateTokenEx(own.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup)) {
    return base::fail(lastError("DuplicateTokenEx"));
  }
  base::UniqueHandle token(dup);
  DWORD session = sessionId;
  if (!::SetTokenInformation(token.get(), TokenSessionId, &session, sizeof session)) {
    return base::fail(lastError(base::str("SetTokenInformation(session ", sessionId, ")")));
  }
  return token;
}

base::Result<std::unique_ptr<HelperProcess>> launchCaptureHelper() {
  const DWORD session = ::WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) return base::fail("no active console session");
  auto token = systemTokenInSession(session);
  if (!token) return base::fail(token.error());

  EnvironmentBlock env;
  if (!::CreateEnvironmentBlock(&env.block, token->get(), FALSE)) {
    return base::fail(lastError("CreateEnvironmentBlock"));
  }

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outR = nullptr, outW = nullptr, inR = nullptr, inW = nullptr;
  if (!::CreatePipe(&outR, &outW, &inheritable, 0)) return base::fail(lastError("CreatePipe(out)"));
  base::UniqueHandle outRead(outR), outWrite(outW);
  if (!::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0)) {
    return base::fail(lastError("SetHandleInformation(out)"));
  }
  if (!::CreatePipe(&inR, &inW, &inheritable, 0)) return base::fail(lastError("CreatePipe(in)"));
  base::UniqueHandle inRead(inR), inWrite(inW);
  if (!::SetHandleInformation(inWrite.get(), HANDLE_FLAG_INHERIT, 0)) {
    return base::fail(lastError("SetHandleInformation(in)"));
  }
  base::UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nul) return base::fail(lastError("open NUL"));
  auto program = ownProgram();
  if (!program) return base::fail(program.error());

  InheritList inherit;
  if (auto ok = inherit.init({inRead.get(), outWrite.get(), nul.get()}); !ok) return base::fail(ok.error());
  std::wstring commandLine = L"\"" + *program + L"\" capture-helper";
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.lpDesktop = desktop;
  si.StartupInfo.hStdInput = inRead.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = inherit.get();
  constexpr DWORD kFlags =
      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  const BOOL created = ::CreateProcessAsUserW(token->get(), nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                              kFlags, env.block, nullptr, &si.StartupInfo, &pi);
  const DWORD createError = ::GetLastError();
  // The child's ends live on in the child only: the output ends when the helper does.
  outWrite.reset();
  inRead.reset();
  nul.reset();
  if (!created) return base::fail("CreateProcessAsUser: " + systemError(createError));
  ::CloseHandle(pi.hThread);
  base::UniqueHandle process(pi.hProcess);

  auto out = descriptorOf(outRead, _O_RDONLY, "capture-helper-out");
  auto in = out ? descriptorOf(inWrite, 0, "capture-helper-in") : base::Result<base::UniqueFd>(base::UniqueFd());
  if (!out || !in) {
    ::TerminateProcess(process.get(), 1);
    return base::fail(!out ? out.error() : in.error());
  }
  return std::make_unique<HelperProcess>(std::move(process), std::move(*out),
                                         std::make_shared<base::UniqueFd>(std::move(*in)));
}

const std::string_view kHelperPathName = "session-0 helper path";

base::Result<std::unique_ptr<LaunchedHelper>> launchHelper() {
  auto helper = launchCaptureHelper();
  if (!helper) return base::fail(helper.error());
  return std::unique_ptr<LaunchedHelper>(std::move(*helper));
}

}  // namespace kelto::remote
