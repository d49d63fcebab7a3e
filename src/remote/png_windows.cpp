// PNG files written with the system's imaging component (WIC): the frame is encoded into memory and
// then written to the file, so that the file's own errors name the file.
#include <windows.h>

#include <objbase.h>
#include <wincodec.h>

#include <cstring>
#include <vector>

#include "base/win32.h"
#include "remote/png.h"
#include "remote/remote_windows.h"

namespace kelto::remote {
namespace {

// COM for the calling thread for as long as it lives. A thread that has COM already in another
// apartment model keeps it: WIC works in either.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  std::optional<base::Error> error() const {
    if (SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE) return std::nullopt;
    return base::Error("CoInitializeEx: " + hresultText(hr_));
  }

 private:
  HRESULT hr_;
};

base::Error failed(const char* op, HRESULT hr) { return base::Error(std::string(op) + ": " + hresultText(hr)); }

// The frame as PNG bytes. The pixels go in as 32-bit BGRA, the one layout every PNG encoder of the
// system takes; the image keeps its alpha.
base::Result<std::vector<std::uint8_t>> encode(const Frame& frame) {
  ComScope com;
  if (auto err = com.error()) return base::fail(*err);
  ComRef<IWICImagingFactory> factory;
  HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  factory.putVoid());
  if (FAILED(hr)) return base::fail(failed("create WIC imaging factory", hr));
  ComRef<IStream> stream;
  if (hr = ::CreateStreamOnHGlobal(nullptr, TRUE, stream.put()); FAILED(hr)) {
    return base::fail(failed("CreateStreamOnHGlobal", hr));
  }
  ComRef<IWICBitmapEncoder> encoder;
  if (hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put()); FAILED(hr)) {
    return base::fail(failed("create PNG encoder", hr));
  }
  if (hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache); FAILED(hr)) {
    return base::fail(failed("start PNG encoder", hr));
  }
  ComRef<IWICBitmapFrameEncode> picture;
  if (hr = encoder->CreateNewFrame(picture.put(), nullptr); FAILED(hr)) return base::fail(failed("new PNG frame", hr));
  if (hr = picture->Initialize(nullptr); FAILED(hr)) return base::fail(failed("start PNG frame", hr));
  const UINT width = static_cast<UINT>(frame.width), height = static_cast<UINT>(frame.height);
  if (hr = picture->SetSize(width, height); FAILED(hr)) return base::fail(failed("set PNG size", hr));
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (hr = picture->SetPixelFormat(&format); FAILED(hr)) return base::fail(failed("set PNG pixel format", hr));
  if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) {
    return base::fail("set PNG pixel format: the encoder does not take 32-bit BGRA");
  }
  const UINT stride = width * 4;
  std::vector<std::uint8_t> bgra(frame.rgba.size());
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    bgra[i] = frame.rgba[i + 2];
    bgra[i + 1] = frame.rgba[i + 1];
    bgra[i + 2] = frame.rgba[i];
    bgra[i + 3] = frame.rgba[i + 3];
  }
  if (hr = picture->WritePixels(height, stride, static_cast<UINT>(bgra.size()), bgra.data()); FAILED(hr)) {
    return base::fail(failed("write PNG pixels", hr));
  }
  if (hr = picture->Commit(); FAILED(hr)) return base::fail(failed("finish PNG frame", hr));
  if (hr = encoder->Commit(); FAILED(hr)) return base::fail(failed("finish PNG", hr));

  HGLOBAL memory = nullptr;
  if (hr = ::GetHGlobalFromStream(stream.get(), &memory); FAILED(hr)) {
    return base::fail(failed("GetHGlobalFromStream", hr));
  }
  STATSTG stat{};
  if (hr = stream->Stat(&stat, STATFLAG_NONAME); FAILED(hr)) return base::fail(failed("IStream::Stat", hr));
  const auto* bytes = static_cast<const std::uint8_t*>(::GlobalLock(memory));
  if (bytes == nullptr) return base::fail("GlobalLock: " + base::windowsErrorText(::GetLastError()));
  std::vector<std::uint8_t> png(bytes, bytes + stat.cbSize.QuadPart);
  ::GlobalUnlock(memory);
  return png;
}

}  // namespace

base::Result<void> writePng(const std::string& path, const Frame& frame) {
  auto wide = base::widen(path);
  if (!wide) return base::fail(base::windowsPathError("open", path, base::kErrorNoUnicodeTranslation));
  base::UniqueHandle file(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return base::fail(base::windowsPathError("open", path, ::GetLastError()));
  auto png = encode(frame);
  if (!png) return base::fail(base::Error::wrap("write png " + path + ": ", png.error()));
  const std::uint8_t* data = png->data();
  std::size_t left = png->size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    if (!::WriteFile(file.get(), data, chunk, &written, nullptr)) {
      return base::fail(base::windowsPathError("write", path, ::GetLastError()));
    }
    data += written;
    left -= written;
  }
  if (!::CloseHandle(file.release())) return base::fail(base::windowsPathError("close", path, ::GetLastError()));
  return {};
}

}  // namespace kelto::remote
