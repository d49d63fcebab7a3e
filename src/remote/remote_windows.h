// What the Windows files of remote desktop share with each other and with their tests: owned COM
// references, the GDI capture path, and the capture helper's launch. Only Windows files include it;
// it includes no Windows header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "remote/launched_helper.h"
#include "base/win32.h"
#include "remote/capture.h"
#include "remote/frame.h"

namespace kelto::remote {

// An owned reference to a COM object, released when its owner lets go of it.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the calls that hand out a new reference through a T** argument.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// A failed COM call as text: the system's message and the code, "Not implemented. (0x80004001)".
std::string hresultText(long hr);

// The GDI path: the primary screen's rectangle, and one copy of it in a frame of its own.
Rect grabBounds();
base::Result<Frame> grabFrame();

// A desktop's name (a HDESK's); empty when it cannot be read.
std::string desktopName(void* desktop);

// A capture helper started by launchCaptureHelper. stop() acts on its first call only: it logs the
// exit code (0x103 while the helper still runs), ends the helper with exit code 1 and lets go of the
// input pipe; graceful first gives a helper whose output ended a second to exit by itself.
class HelperProcess final : public LaunchedHelper {
 public:
  HelperProcess(base::UniqueHandle process, base::UniqueFd out, std::shared_ptr<base::UniqueFd> in);
  ~HelperProcess() override;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  int out() const override { return out_.get(); }  // the agent's read end of the helper's output, binary
  std::shared_ptr<base::UniqueFd> in() const override { return in_; }  // the agent's write end of its input
  void* process() const { return process_.get(); }
  void stop(bool graceful = false) override;

 private:
  std::mutex mu_;
  bool stopped_ = false;
  base::UniqueHandle process_;
  base::UniqueFd out_;
  std::shared_ptr<base::UniqueFd> in_;
};

// Starts "<this program> capture-helper" in the active console session under this process's own
// account, with its standard output and input on two new pipes.
base::Result<std::unique_ptr<HelperProcess>> launchCaptureHelper();

// A primary token of this process's account moved to session sessionId.
base::Result<base::UniqueHandle> systemTokenInSession(std::uint32_t sessionId);
// Enables one privilege (by name, "SeTcbPrivilege") in token; a privilege the account lacks is not
// an error here, only later.
base::Result<void> enablePrivilege(void* token, const std::string& name);

}  // namespace kelto::remote
