#include "proc_manager.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwctype>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/win32.h"

namespace kelto::watchdog {
namespace {

constexpr char kProgramName[] = "kelto-agent.exe";
constexpr wchar_t kRoleName[] = L"KELTO_ROLE";

using base::UniqueHandle;

base::Error winError(std::string_view op, DWORD code) {
  return base::Error(std::string(op) + ": " + base::windowsErrorText(code));
}

// Environment names are compared without regard to case on Windows: "kelto_role=x" is KELTO_ROLE too.
bool namesRole(const std::wstring& entry) {
  constexpr size_t n = std::size(kRoleName) - 1;
  if (entry.size() <= n || entry[n] != L'=') return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::towupper(entry[i]) != kRoleName[i]) return false;
  }
  return true;
}

// The block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT: each entry ends with a NUL and the
// block with one more. Entries that are not valid UTF-8 cannot be passed on and are dropped.
std::wstring environmentBlock(const std::vector<std::string>& childEnv, const std::string& role) {
  std::wstring block;
  for (const std::string& entry : childEnv) {
    auto wide = base::widen(entry);
    if (!wide || wide->empty() || namesRole(*wide)) continue;
    block += *wide;
    block += L'\0';
  }
  block += kRoleName;
  block += L'=';
  block += base::widen(role).value_or(L"");
  block += L'\0';
  block += L'\0';
  return block;
}

// A handle that the child may inherit, for as long as this lives: the attribute list below limits
// what is inherited to exactly these, but only inheritable handles may be listed.
class InheritWhileStarting {
 public:
  explicit InheritWhileStarting(HANDLE h) : h_(h) {
    ok_ = ::SetHandleInformation(h_, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  ~InheritWhileStarting() { ::SetHandleInformation(h_, HANDLE_FLAG_INHERIT, 0); }
  InheritWhileStarting(const InheritWhileStarting&) = delete;
  InheritWhileStarting& operator=(const InheritWhileStarting&) = delete;
  bool ok() const { return ok_; }

 private:
  HANDLE h_;
  bool ok_ = false;
};

// The attribute list that names the handles a new process inherits.
class HandleList {
 public:
  base::Result<void> init(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return base::fail(winError("initialize attribute list", ::GetLastError()));
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr)) {
      return base::fail(winError("set inherited handles", ::GetLastError()));
    }
    return {};
  }
  ~HandleList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::string storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Started {
  UniqueHandle process;
  DWORD pid = 0;
};

// Starts the program suspended, puts it into the job and only then lets it run, so that it never
// runs outside the job. Must be called with the table mutex held.
base::Result<Started> spawnAgent(HANDLE job, const std::string& path, const std::wstring& env, HANDLE log) {
  auto widePath = base::widen(path);
  if (!widePath) return base::fail(base::windowsPathError("create process", path, base::kErrorNoUnicodeTranslation));

  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return base::fail(base::windowsPathError("open", "NUL", ::GetLastError()));

  InheritWhileStarting inheritNul(nul.get());
  InheritWhileStarting inheritLog(log);
  if (!inheritNul.ok() || !inheritLog.ok()) return base::fail(winError("make handles inheritable", ::GetLastError()));
  HANDLE handles[] = {nul.get(), log};
  HandleList list;
  if (auto made = list.init(handles, std::size(handles)); !made) return base::fail(made.error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = log;
  si.StartupInfo.hStdError = log;
  si.lpAttributeList = list.get();

  std::wstring commandLine = L"\"" + *widePath + L"\"";
  std::wstring block = env;
  // CREATE_NO_WINDOW: the agent gets a console of its own, so the interrupt typed into the console of
  // a watchdog in `run` mode reaches the watchdog alone, as the agents' own process group does on Linux.
  constexpr DWORD flags =
      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(widePath->c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                        &si.StartupInfo, &pi)) {
    return base::fail(base::windowsPathError("create process", path, ::GetLastError()));
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);

  // An agent outside the job would outlive the watchdog and run beside the next one's agent.
  if (!::AssignProcessToJobObject(job, process.get())) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return base::fail(winError("assign process " + std::to_string(pi.dwProcessId) + " to job object", err));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return base::fail(winError("resume process " + std::to_string(pi.dwProcessId), err));
  }
  return Started{std::move(process), pi.dwProcessId};
}

// The exit code in the form the system's own tools show it: decimal, or hexadecimal for a status
// such as 0xC0000005 (an access violation) or 0xC0000135 (a missing DLL).
std::string exitCodeText(DWORD code) {
  if (code < 0x10000) return std::to_string(code);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(code));
  return buf;
}

}  // namespace

struct ProcManager::State {
  struct Child {
    UniqueHandle process;
    DWORD pid = 0;
    UniqueHandle log;
    bool stopping = false;
  };

  State(std::string slots, std::string logs, std::vector<std::string> env, ExitFn exit, UniqueHandle jobHandle,
        UniqueHandle shutdownEvent)
      : slotsDir(std::move(slots)),
        logsDir(std::move(logs)),
        childEnv(std::move(env)),
        onExit(std::move(exit)),
        job(std::move(jobHandle)),
        shutdown(std::move(shutdownEvent)) {}

  const std::string slotsDir;
  const std::string logsDir;
  const std::vector<std::string> childEnv;
  const ExitFn onExit;
  // Closing it kills every process still in it; the watchdog's own end closes it too.
  const UniqueHandle job;
  // Set by the manager's destructor: wait threads give up on processes that cannot be ended.
  const UniqueHandle shutdown;

  std::mutex mu;
  std::map<Slot, Child> procs;
  // Wait threads by id; each moves its own handle to finishedTasks as its very last step, so joining a
  // finished one never waits for an onExit call.
  std::map<std::uint64_t, std::thread> waitTasks;
  std::vector<std::thread> finishedTasks;
  std::uint64_t nextTaskId = 0;

  void joinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      done.swap(finishedTasks);
    }
    for (std::thread& t : done) t.join();
  }

  void waitChild(const Slot& slot, HANDLE process, DWORD pid, std::uint64_t taskId);
};

void ProcManager::State::waitChild(const Slot& slot, HANDLE process, DWORD pid, std::uint64_t taskId) {
  // The child's entry owns the process handle, and the entry is removed only here, so it stays valid.
  HANDLE handles[] = {process, shutdown.get()};
  DWORD which = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  bool ended = which == WAIT_OBJECT_0;
  DWORD code = 0;
  if (ended && !::GetExitCodeProcess(process, &code)) code = ::GetLastError();

  bool report = false;
  {
    std::lock_guard lock(mu);
    if (auto it = procs.find(slot); it != procs.end() && it->second.pid == pid) {
      report = ended && !it->second.stopping;
      procs.erase(it);  // closes the process handle and the log
    }
  }
  if (report) {
    base::log::print("watchdog: agent slot " + slot + " (pid " + std::to_string(pid) + ") exited with code " +
                     exitCodeText(code));
    if (onExit) onExit(slot);
  }

  std::lock_guard lock(mu);
  if (auto node = waitTasks.extract(taskId)) finishedTasks.push_back(std::move(node.mapped()));
}

ProcManager::ProcManager(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProcManager::~ProcManager() {
  using namespace std::chrono_literals;
  constexpr auto kGiveUpAfter = 5s;
  std::vector<UniqueHandle> ending;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [slot, child] : state_->procs) {
      child.stopping = true;
      ::TerminateProcess(child.process.get(), 1);
      HANDLE copy = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), child.process.get(), ::GetCurrentProcess(), &copy, SYNCHRONIZE,
                            FALSE, 0)) {
        ending.emplace_back(copy);
      }
    }
  }
  // What the agents started inside the job goes too; helpers that broke away stay.
  if (!::TerminateJobObject(state_->job.get(), 1)) {
    base::log::print("watchdog: stop: end the agents' job object: " + base::windowsErrorText(::GetLastError()));
  }
  std::vector<HANDLE> handles;
  for (const UniqueHandle& h : ending) handles.push_back(h.get());
  if (!handles.empty() &&
      ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE,
                               static_cast<DWORD>(std::chrono::milliseconds(kGiveUpAfter).count())) != WAIT_OBJECT_0) {
    base::log::print("watchdog: stop: agents are still alive " + base::durationText(kGiveUpAfter) +
                     " after they were killed");
  }
  // A wait whose process could not be ended gives up now, so that the stop is never held up for ever.
  ::SetEvent(state_->shutdown.get());
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [id, task] : state_->waitTasks) tasks.push_back(std::move(task));
    state_->waitTasks.clear();
    for (std::thread& task : state_->finishedTasks) tasks.push_back(std::move(task));
    state_->finishedTasks.clear();
  }
  for (std::thread& task : tasks) task.join();
}

bool ProcManager::running(const Slot& slot) {
  std::lock_guard lock(state_->mu);
  auto it = state_->procs.find(slot);
  return it != state_->procs.end() && !it->second.stopping;
}

base::Result<void> ProcManager::start(const Slot& slot, const Role& role) {
  state_->joinFinished();
  std::lock_guard lock(state_->mu);
  if (state_->procs.contains(slot)) return {};

  if (auto made = base::makeDirs(state_->logsDir, 0755); !made) return made;
  std::string logPath = state_->logsDir + "\\agent-" + slot + ".log";
  auto wideLog = base::widen(logPath);
  if (!wideLog) return base::fail(base::windowsPathError("open", logPath, base::kErrorNoUnicodeTranslation));
  // Append-only access: every write of the agent lands at the end, whoever else writes the file.
  UniqueHandle log(::CreateFileW(wideLog->c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log) return base::fail(base::windowsPathError("open", logPath, ::GetLastError()));

  std::string prefix = "start agent slot " + slot + ": ";
  std::string program = state_->slotsDir + "\\" + slot + "\\" + kProgramName;
  auto started = spawnAgent(state_->job.get(), program, environmentBlock(state_->childEnv, role), log.get());
  if (!started) return base::fail(base::Error::wrap(prefix, started.error()));

  HANDLE process = started->process.get();
  DWORD pid = started->pid;
  std::uint64_t taskId = state_->nextTaskId++;
  state_->procs[slot] = State::Child{std::move(started->process), pid, std::move(log), false};
  try {
    auto self = state_;
    state_->waitTasks.emplace(taskId, std::thread([self, slot, process, pid, taskId] {
                                self->waitChild(slot, process, pid, taskId);
                              }));
  } catch (const std::system_error& e) {
    // Without a wait thread nobody would ever see this agent end; it must not run unattended.
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
    state_->procs.erase(slot);
    return base::fail(prefix + "start wait thread: " + e.what());
  }
  return {};
}

base::Result<void> ProcManager::stop(const Slot& slot) {
  std::lock_guard lock(state_->mu);
  auto it = state_->procs.find(slot);
  if (it == state_->procs.end()) return {};
  it->second.stopping = true;
  ::TerminateProcess(it->second.process.get(), 1);
  return {};
}

base::Result<std::shared_ptr<ProcManager>> makeProcManager(std::string slotsDir, std::string logsDir,
                                                           std::vector<std::string> childEnv,
                                                           ProcManager::ExitFn onExit) {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return base::fail(winError("create job object", ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return base::fail(winError("set job limits", ::GetLastError()));
  }
  UniqueHandle shutdown(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!shutdown) return base::fail(winError("start process manager: create event", ::GetLastError()));
  auto state = std::make_shared<ProcManager::State>(std::move(slotsDir), std::move(logsDir), std::move(childEnv),
                                                    std::move(onExit), std::move(job), std::move(shutdown));
  return std::shared_ptr<ProcManager>(new ProcManager(std::move(state)));
}

}  // namespace kelto::watchdog
