// PNG files written with libpng.
#include <fcntl.h>
#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "remote/png.h"

namespace kelto::remote {

namespace {

struct PngFailure {
  char message[256];
};

void onPngError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

void onPngWrite(png_structp png, png_bytep data, png_size_t size) {
  const int fd = *static_cast<int*>(png_get_io_ptr(png));
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) png_error(png, std::strerror(errno));  // no std::string here: png_error does not return
    data += n;
    size -= static_cast<png_size_t>(n);
  }
}

void onPngFlush(png_structp) {}

// libpng reports failures by longjmp, so nothing between setjmp and the end of this function may
// need a destructor. Returns false with failure filled in.
bool encodePng(int fd, const Frame& frame, PngFailure& failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError, onPngWarning);
  if (png == nullptr) {
    std::snprintf(failure.message, sizeof failure.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (info == nullptr) std::snprintf(failure.message, sizeof failure.message, "out of memory");
    return false;
  }
  png_set_write_fn(png, &fd, onPngWrite, onPngFlush);
  // A probe image is looked at once: speed over size.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_IHDR(png, info, static_cast<png_uint_32>(frame.width), static_cast<png_uint_32>(frame.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < frame.height; ++y) png_write_row(png, frame.row(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<void> writePng(const std::string& path, const Frame& frame) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  PngFailure failure{};
  if (!encodePng(fd.get(), frame, failure)) return base::fail("write png " + path + ": " + failure.message);
  if (::close(fd.release()) != 0) return base::fail(base::pathError("close", path, errno));
  return {};
}

}  // namespace kelto::remote
