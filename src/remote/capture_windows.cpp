// Windows capture: DXGI desktop duplication of output 0 on Direct3D 11, a GDI copy of the primary
// screen whenever duplication is unavailable or fails, and the desktop follower that keeps the
// capturing thread on the desktop receiving input (the user's, or the secure one of sign-in, lock
// and elevation prompts).
#include <windows.h>

#include <d3d11.h>
#include <dxgi1_5.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/quote.h"
#include "remote/capture.h"
#include "remote/remote_windows.h"

namespace kelto::remote {

std::string hresultText(long hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return base::windowsErrorText(static_cast<unsigned long>(hr)) + " (" + code + ")";
}

namespace {

constexpr UINT kAcquireWaitMs = 100;

class DesktopFollower final : public DesktopAttacher {
 public:
  DesktopFollower() = default;
  // Fails while the thread is still attached to it, which leaves the handle to the process's end.
  ~DesktopFollower() override {
    if (cur_ != nullptr) ::CloseDesktop(cur_);
  }
  DesktopFollower(const DesktopFollower&) = delete;
  DesktopFollower& operator=(const DesktopFollower&) = delete;

  base::Result<void> ensure() override {
    HDESK desk = ::OpenInputDesktop(0, FALSE, GENERIC_ALL);
    if (desk == nullptr) return base::fail("OpenInputDesktop: " + base::windowsErrorText(::GetLastError()));
    std::string name = desktopName(desk);
    if (cur_ != nullptr && name == name_) {
      ::CloseDesktop(desk);
      return {};
    }
    if (!::SetThreadDesktop(desk)) {
      const DWORD code = ::GetLastError();
      ::CloseDesktop(desk);
      return base::fail("SetThreadDesktop(" + base::quote(name) + "): " + base::windowsErrorText(code));
    }
    if (cur_ != nullptr) ::CloseDesktop(cur_);
    cur_ = desk;
    name_ = std::move(name);
    base::log::print("kelto-agent: capture attached to desktop " + base::quote(name_));
    return {};
  }

 private:
  HDESK cur_ = nullptr;
  std::string name_;
};

// Rows of a 32-bit image into an RGBA frame; BGRA images get red and blue swapped. The overlap of
// the two sizes is copied, so a rotated or resized desktop never reads or writes out of bounds.
void copyRows(const std::uint8_t* src, std::size_t pitch, int width, int height, bool bgra, Frame& frame) {
  const int w = std::min(width, frame.width);
  const int h = std::min(height, frame.height);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = src + static_cast<std::size_t>(y) * pitch;
    std::uint8_t* d = frame.row(y);
    std::memcpy(d, s, static_cast<std::size_t>(w) * 4);
    if (bgra) {
      for (int x = 0; x < w; ++x) std::swap(d[4 * x], d[4 * x + 2]);
    }
  }
}

// Desktop duplication of one output. The device, its context and the bounds stay from creation; the
// duplication is released and made again after errors (a desktop switch or a mode change ends it).
class DxgiCapturer {
 public:
  static base::Result<std::unique_ptr<DxgiCapturer>> make(UINT output) {
    std::unique_ptr<DxgiCapturer> c(new DxgiCapturer(output));
    if (auto err = c->createDevice()) return base::fail(base::Error::wrap("d3d11 device: ", *err));
    if (auto err = c->duplicate()) return base::fail(base::Error::wrap("dxgi duplication: ", *err));
    DXGI_OUTPUT_DESC desc;
    if (HRESULT hr = c->output_->GetDesc(&desc); FAILED(hr)) {
      return base::fail("dxgi bounds: IDXGIOutput::GetDesc: " + hresultText(hr));
    }
    c->bounds_ = desc.DesktopCoordinates;
    return c;
  }

  int width() const { return bounds_.right - bounds_.left; }
  int height() const { return bounds_.bottom - bounds_.top; }

  std::optional<base::Error> frame(Frame& buffer) {
    if (!ddup_) {
      if (auto err = recreate()) return err;
    }
    auto err = image(buffer);
    if (!err || base::is(*err, ErrNoNewImage)) return err;
    if (auto again = recreate()) return again;
    return image(buffer);
  }

  std::optional<base::Error> recreate() {
    ddup_.reset();
    return duplicate();
  }

 private:
  explicit DxgiCapturer(UINT output) : outputIndex_(output) {}

  // The first hardware adapter, or adapter 0 when every one is a software one.
  std::optional<base::Error> createDevice() {
    ComRef<IDXGIFactory1> factory;
    if (HRESULT hr = ::CreateDXGIFactory1(__uuidof(IDXGIFactory1), factory.putVoid()); FAILED(hr)) {
      return base::Error("CreateDXGIFactory1: " + hresultText(hr));
    }
    ComRef<IDXGIAdapter1> chosen;
    for (UINT i = 0;; ++i) {
      ComRef<IDXGIAdapter1> adapter;
      if (factory->EnumAdapters1(i, adapter.put()) == DXGI_ERROR_NOT_FOUND) break;
      DXGI_ADAPTER_DESC1 desc;
      if (FAILED(adapter->GetDesc1(&desc))) continue;
      if ((desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) == 0) {
        chosen = std::move(adapter);
        break;
      }
    }
    if (!chosen) {
      if (HRESULT hr = factory->EnumAdapters1(0, chosen.put()); FAILED(hr)) {
        return base::Error("IDXGIFactory1::EnumAdapters1: " + hresultText(hr));
      }
    }
    static const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                               D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3};
    // The 11.1 level is refused with E_INVALIDARG by systems that do not know it; they get the rest.
    HRESULT hr = ::D3D11CreateDevice(chosen.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, std::size(levels),
                                     D3D11_SDK_VERSION, device_.put(), nullptr, ctx_.put());
    if (hr == E_INVALIDARG) {
      hr = ::D3D11CreateDevice(chosen.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels + 1, std::size(levels) - 1,
                               D3D11_SDK_VERSION, device_.put(), nullptr, ctx_.put());
    }
    if (FAILED(hr)) return base::Error("D3D11CreateDevice: " + hresultText(hr));
    ComRef<IDXGIDevice> dxgiDevice;
    if (hr = device_->QueryInterface(__uuidof(IDXGIDevice), dxgiDevice.putVoid()); FAILED(hr)) {
      return base::Error("query IDXGIDevice: " + hresultText(hr));
    }
    ComRef<IDXGIAdapter> adapter;
    if (hr = dxgiDevice->GetAdapter(adapter.put()); FAILED(hr)) {
      return base::Error("IDXGIDevice::GetAdapter: " + hresultText(hr));
    }
    ComRef<IDXGIOutput> output;
    if (hr = adapter->EnumOutputs(outputIndex_, output.put()); FAILED(hr)) {
      return base::Error(base::str("IDXGIAdapter::EnumOutputs(", outputIndex_, "): ", hresultText(hr)));
    }
    if (hr = output->QueryInterface(__uuidof(IDXGIOutput1), output_.putVoid()); FAILED(hr)) {
      return base::Error("query IDXGIOutput1: " + hresultText(hr));
    }
    return std::nullopt;
  }

  // RGBA straight from the duplication where the system offers it (IDXGIOutput5), else BGRA.
  std::optional<base::Error> duplicate() {
    ComRef<IDXGIOutput5> output5;
    if (SUCCEEDED(output_->QueryInterface(__uuidof(IDXGIOutput5), output5.putVoid()))) {
      const DXGI_FORMAT formats[] = {DXGI_FORMAT_R8G8B8A8_UNORM};
      if (SUCCEEDED(output5->DuplicateOutput1(device_.get(), 0, 1, formats, ddup_.put()))) {
        bgra_ = false;
        return std::nullopt;
      }
    }
    if (HRESULT hr = output_->DuplicateOutput(device_.get(), ddup_.put()); FAILED(hr)) {
      ddup_.reset();
      return base::Error("IDXGIOutput1::DuplicateOutput: " + hresultText(hr));
    }
    bgra_ = true;
    return std::nullopt;
  }

  std::optional<base::Error> image(Frame& buffer) {
    DXGI_OUTDUPL_FRAME_INFO info;
    ComRef<IDXGIResource> resource;
    HRESULT hr = ddup_->AcquireNextFrame(kAcquireWaitMs, &info, resource.put());
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return ErrNoNewImage;
    if (FAILED(hr)) return base::Error("AcquireNextFrame: " + hresultText(hr));
    auto err = info.AccumulatedFrames == 0 ? std::optional<base::Error>(ErrNoNewImage) : copyImage(resource, buffer);
    ddup_->ReleaseFrame();
    return err;
  }

  std::optional<base::Error> copyImage(const ComRef<IDXGIResource>& resource, Frame& buffer) {
    DXGI_OUTDUPL_DESC desc;
    ddup_->GetDesc(&desc);
    if (desc.DesktopImageInSystemMemory) {
      DXGI_MAPPED_RECT mapped;
      if (HRESULT hr = ddup_->MapDesktopSurface(&mapped); FAILED(hr)) {
        return base::Error("MapDesktopSurface: " + hresultText(hr));
      }
      copyRows(mapped.pBits, static_cast<std::size_t>(mapped.Pitch), static_cast<int>(desc.ModeDesc.Width),
               static_cast<int>(desc.ModeDesc.Height), bgra_, buffer);
      ddup_->UnMapDesktopSurface();
      return std::nullopt;
    }
    ComRef<ID3D11Texture2D> texture;
    if (HRESULT hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), texture.putVoid()); FAILED(hr)) {
      return base::Error("query ID3D11Texture2D: " + hresultText(hr));
    }
    D3D11_TEXTURE2D_DESC td;
    texture->GetDesc(&td);
    if (!staging_ || stagingDesc_.Width != td.Width || stagingDesc_.Height != td.Height ||
        stagingDesc_.Format != td.Format) {
      D3D11_TEXTURE2D_DESC sd = td;
      sd.MipLevels = 1;
      sd.ArraySize = 1;
      sd.SampleDesc = {1, 0};
      sd.Usage = D3D11_USAGE_STAGING;
      sd.BindFlags = 0;
      sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      sd.MiscFlags = 0;
      if (HRESULT hr = device_->CreateTexture2D(&sd, nullptr, staging_.put()); FAILED(hr)) {
        return base::Error("create staging texture: " + hresultText(hr));
      }
      stagingDesc_ = sd;
    }
    ctx_->CopyResource(staging_.get(), texture.get());
    D3D11_MAPPED_SUBRESOURCE m;
    if (HRESULT hr = ctx_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &m); FAILED(hr)) {
      return base::Error("map staging texture: " + hresultText(hr));
    }
    copyRows(static_cast<const std::uint8_t*>(m.pData), m.RowPitch, static_cast<int>(td.Width),
             static_cast<int>(td.Height), bgra_, buffer);
    ctx_->Unmap(staging_.get(), 0);
    return std::nullopt;
  }

  const UINT outputIndex_;
  ComRef<ID3D11Device> device_;
  ComRef<ID3D11DeviceContext> ctx_;
  ComRef<IDXGIOutput1> output_;
  ComRef<IDXGIOutputDuplication> ddup_;
  ComRef<ID3D11Texture2D> staging_;
  D3D11_TEXTURE2D_DESC stagingDesc_{};
  RECT bounds_{};
  bool bgra_ = false;
};

// THREAD-SAFETY: none; one thread from creation to the end, as the interface says.
class WindowsCapturer final : public Capturer {
 public:
  explicit WindowsCapturer(std::unique_ptr<DesktopAttacher> attacher) : attacher_(std::move(attacher)) {}

  Rect bounds() override {
    if (attacher_) (void)attacher_->ensure();
    setUp();
    if (dxgi_ && dxgi_->width() > 0 && dxgi_->height() > 0) return {0, 0, dxgi_->width(), dxgi_->height()};
    return grabBounds();
  }

  base::Result<const Frame*> capture() override {
    if (attacher_) {
      if (auto ok = attacher_->ensure(); !ok) return base::fail(ok.error());
    }
    setUp();
    if (!dxgi_ || dxgi_->width() <= 0 || dxgi_->height() <= 0) return gdiFrame();
    if (frameBuf_.width != dxgi_->width() || frameBuf_.height != dxgi_->height()) {
      frameBuf_ = Frame(dxgi_->width(), dxgi_->height());
      haveFrame_ = false;
    }
    if (auto err = dxgi_->frame(frameBuf_)) {
      if (base::is(*err, ErrNoNewImage) && haveFrame_) return &frameBuf_;
      return gdiFrame();
    }
    if (!announced_) {
      base::log::print(base::str("capture: DXGI delivering frames (", frameBuf_.width, "x", frameBuf_.height, ")"));
      announced_ = true;
    }
    haveFrame_ = true;
    return &frameBuf_;
  }

 private:
  // Decides once per capturer whether duplication is used at all.
  void setUp() {
    if (dxgiTried_) return;
    dxgiTried_ = true;
    auto dxgi = DxgiCapturer::make(0);
    if (!dxgi) {
      base::log::print("capture: DXGI unavailable (" + dxgi.error().message() + "), using GDI fallback");
      return;
    }
    dxgi_ = std::move(*dxgi);
    base::log::print("capture: DXGI Desktop Duplication active");
  }

  base::Result<const Frame*> gdiFrame() {
    auto frame = grabFrame();
    if (!frame) return base::fail(frame.error());
    grabbed_ = std::move(*frame);
    return &grabbed_;
  }

  std::unique_ptr<DesktopAttacher> attacher_;
  bool dxgiTried_ = false;
  std::unique_ptr<DxgiCapturer> dxgi_;
  Frame frameBuf_;
  bool haveFrame_ = false;
  bool announced_ = false;
  Frame grabbed_;
};

}  // namespace

std::string desktopName(void* desktop) {
  wchar_t name[128] = {};
  if (!::GetUserObjectInformationW(static_cast<HDESK>(desktop), UOI_NAME, name, sizeof name, nullptr)) return {};
  name[std::size(name) - 1] = L'\0';
  return base::narrow(name);
}

Rect grabBounds() { return {0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)}; }

base::Result<Frame> grabFrame() {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return base::fail(base::str("no screen dimensions (", width, "x", height, ")"));
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return base::fail("GetDC(0) failed");
  HDC mem = ::CreateCompatibleDC(screen);
  if (mem == nullptr) {
    ::ReleaseDC(nullptr, screen);
    return base::fail("CreateCompatibleDC failed");
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP section = ::CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  base::Result<Frame> result = base::fail("CreateDIBSection failed");
  if (section != nullptr && bits != nullptr) {
    HGDIOBJ previous = ::SelectObject(mem, section);
    if (!::BitBlt(mem, 0, 0, width, height, screen, 0, 0, SRCCOPY)) {
      result = base::fail("BitBlt failed: " + base::windowsErrorText(::GetLastError()));
    } else {
      Frame frame(width, height);
      const auto* src = static_cast<const std::uint8_t*>(bits);
      std::uint8_t* dst = frame.rgba.data();
      const std::size_t pixels = static_cast<std::size_t>(width) * height;
      for (std::size_t i = 0; i < pixels; ++i) {
        dst[4 * i] = src[4 * i + 2];
        dst[4 * i + 1] = src[4 * i + 1];
        dst[4 * i + 2] = src[4 * i];
        dst[4 * i + 3] = 255;
      }
      result = std::move(frame);
    }
    ::SelectObject(mem, previous);
  }
  if (section != nullptr) ::DeleteObject(section);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  return result;
}

std::unique_ptr<DesktopAttacher> newDesktopAttacher() { return std::make_unique<DesktopFollower>(); }

std::unique_ptr<Capturer> newCapturer() { return std::make_unique<WindowsCapturer>(newDesktopAttacher()); }

// A std::thread is one system thread for its whole life already, and the desktop a thread is
// attached to stays with it: nothing to bind.
void pinCaptureThread() {}

}  // namespace kelto::remote
