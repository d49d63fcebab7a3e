// For the Windows tests: a top-most window of one colour, on a thread of its own that pumps its
// messages, recording the pointer and key messages it gets.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/win32.h"

namespace kelto::remote::testing {

using namespace std::chrono_literals;

struct WindowMessage {
  UINT msg;
  WPARAM w;
  LPARAM l;
};

class TestWindow {
 public:
  TestWindow(RECT at, COLORREF colour) : at_(at), colour_(colour) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~TestWindow() {
    if (hwnd_ != nullptr) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  RECT rect() const { return at_; }

  // Brings the window to the front with the keyboard focus, on its own thread.
  void activate() { ::SendMessageW(hwnd_, kActivate, 0, 0); }

  std::vector<WindowMessage> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  // Waits until pred holds for the messages recorded so far; false at the deadline.
  bool await(const std::function<bool(const std::vector<WindowMessage>&)>& pred,
             std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
  }

 private:
  static constexpr UINT kActivate = WM_APP + 1;

  static bool recorded(UINT msg) {
    switch (msg) {
      case WM_MOUSEMOVE:
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_MBUTTONDOWN:
      case WM_MBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
      case WM_MOUSEWHEEL:
      case WM_MOUSEHWHEEL:
      case WM_KEYDOWN:
      case WM_KEYUP:
      case WM_SYSKEYDOWN:
      case WM_SYSKEYUP:
        return true;
      default:
        return false;
    }
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<TestWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && recorded(msg)) {
      std::lock_guard lock(self->mu_);
      self->messages_.push_back({msg, w, l});
      self->cv_.notify_all();
      return 0;
    }
    if (msg == kActivate) {
      ::SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
      ::SetForegroundWindow(hwnd);
      ::SetActiveWindow(hwnd);
      ::SetFocus(hwnd);
      return 0;
    }
    if (msg == WM_DESTROY) {
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(hwnd, msg, w, l);
  }

  void run() {
    static std::atomic<int> serial{0};
    const std::wstring cls = L"KeltoTestWindow" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(serial.fetch_add(1));
    HBRUSH brush = ::CreateSolidBrush(colour_);
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hbrBackground = brush;
    wc.hCursor = nullptr;
    wc.lpszClassName = cls.c_str();
    ::RegisterClassW(&wc);
    HWND hwnd = ::CreateWindowExW(WS_EX_TOPMOST, cls.c_str(), L"kelto test", WS_POPUP | WS_VISIBLE, at_.left, at_.top,
                                  at_.right - at_.left, at_.bottom - at_.top, nullptr, nullptr, wc.hInstance, nullptr);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ::ShowWindow(hwnd, SW_SHOW);
    ::UpdateWindow(hwnd);
    proc(hwnd, kActivate, 0, 0);
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
      ready_ = true;
    }
    cv_.notify_all();
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
    ::UnregisterClassW(cls.c_str(), wc.hInstance);
    ::DeleteObject(brush);
  }

  const RECT at_;
  const COLORREF colour_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  HWND hwnd_ = nullptr;
  std::vector<WindowMessage> messages_;
};

// A folder of its own under the temporary folder, removed with what it holds.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH];
    ::GetTempPathW(MAX_PATH, base);
    for (int i = 0; path_.empty(); ++i) {
      std::wstring candidate = std::wstring(base) + L"kelto-remote-test-" + std::to_wstring(::GetCurrentProcessId()) +
                               L"-" + std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(i);
      if (::CreateDirectoryW(candidate.c_str(), nullptr)) path_ = candidate;
    }
  }
  ~TempFolder() {
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") ::DeleteFileW((path_ + L"\\" + name).c_str());
      } while (::FindNextFileW(h, &found));
      ::FindClose(h);
    }
    ::RemoveDirectoryW(path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // UTF-8, for the code under test.
  std::string path(const std::string& name) const {
    return base::narrow(path_) + "\\" + name;
  }

 private:
  std::wstring path_;
};

// The process's log lines go to a file for as long as this lives.
class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)) { (void)base::log::toFile(path_); }
  ~LogFile() { base::log::toStderr(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  std::string text() const;

 private:
  std::string path_;
};

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::string LogFile::text() const { return readText(path_); }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

}  // namespace kelto::remote::testing
