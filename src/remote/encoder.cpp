#include "remote/encoder.h"

#include <atomic>
#include <cstdint>

extern "C" {
#include <x264.h>
}

#include "base/log.h"
#include "remote/convert.h"

namespace kelto::remote {

std::vector<NalUnit> splitAnnexB(std::span<const std::uint8_t> data) {
  struct StartCode {
    std::size_t at;
    std::size_t payload;
  };
  std::vector<StartCode> codes;
  const std::size_t n = data.size();
  std::size_t i = 0;
  while (i + 3 <= n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      codes.push_back({i, i + 3});
      i += 3;
    } else if (i + 4 <= n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      codes.push_back({i, i + 4});
      i += 4;
    } else {
      ++i;
    }
  }
  std::vector<NalUnit> units;
  units.reserve(codes.size());
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t end = k + 1 < codes.size() ? codes[k + 1].at : n;
    units.push_back({codes[k].at, end, data.subspan(codes[k].payload, end - codes[k].payload)});
  }
  return units;
}

std::vector<std::uint8_t> HeaderCache::withHeaders(std::vector<std::uint8_t> unit) {
  constexpr int kIdrSlice = 5, kSps = 7, kPps = 8;
  bool keyframe = false;
  bool carriesSps = false;
  for (const NalUnit& u : splitAnnexB(unit)) {
    if (u.nal.empty()) continue;
    const int type = u.nal[0] & 0x1f;
    if (type == kIdrSlice) {
      keyframe = true;
    } else if (type == kSps) {
      sps_.assign(unit.begin() + static_cast<std::ptrdiff_t>(u.start), unit.begin() + static_cast<std::ptrdiff_t>(u.end));
      carriesSps = true;
    } else if (type == kPps) {
      pps_.assign(unit.begin() + static_cast<std::ptrdiff_t>(u.start), unit.begin() + static_cast<std::ptrdiff_t>(u.end));
    }
  }
  if (!keyframe || carriesSps || sps_.empty() || pps_.empty()) return unit;
  std::vector<std::uint8_t> out;
  out.reserve(sps_.size() + pps_.size() + unit.size());
  out.insert(out.end(), sps_.begin(), sps_.end());
  out.insert(out.end(), pps_.begin(), pps_.end());
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

namespace {

// THREAD-SAFETY: encode() is called from one thread; requestKeyframe() may come from any.
class X264Encoder final : public Encoder {
 public:
  X264Encoder(x264_t* enc, const x264_picture_t& picture, int width, int height)
      : enc_(enc), picture_(picture), width_(width), height_(height) {}
  ~X264Encoder() override {
    x264_picture_clean(&picture_);
    x264_encoder_close(enc_);
  }
  X264Encoder(const X264Encoder&) = delete;
  X264Encoder& operator=(const X264Encoder&) = delete;

  base::Result<std::vector<std::uint8_t>> encode(const Frame& frame) override {
    if (frame.width != width_ || frame.height != height_) {
      return base::fail(base::str("frame ", frame.width, "x", frame.height, " does not match encoder ", width_, "x",
                                  height_));
    }
    // The frame is converted straight into the encoder's own input planes.
    const x264_image_t& img = picture_.img;
    rgbaToI420(frame, {img.plane[0], img.i_stride[0], img.plane[1], img.i_stride[1], img.plane[2], img.i_stride[2]});
    picture_.i_pts = pts_++;
    picture_.i_type = keyframeWanted_.exchange(false) ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t out;
    if (x264_encoder_encode(enc_, &nals, &nalCount, &picture_, &out) < 0) {
      return base::fail("x264: cannot encode picture");
    }
    if (nalCount <= 0) return std::vector<std::uint8_t>{};
    // libx264 lays the payloads of one picture out back to back, start codes included.
    std::size_t size = 0;
    for (int i = 0; i < nalCount; ++i) size += static_cast<std::size_t>(nals[i].i_payload);
    std::vector<std::uint8_t> unit(nals[0].p_payload, nals[0].p_payload + size);
    return headers_.withHeaders(std::move(unit));
  }

  void requestKeyframe() override { keyframeWanted_ = true; }

 private:
  x264_t* enc_;
  x264_picture_t picture_;
  const int width_;
  const int height_;
  std::int64_t pts_ = 0;
  std::atomic<bool> keyframeWanted_{false};
  HeaderCache headers_;
};

}  // namespace

base::Result<std::unique_ptr<Encoder>> newEncoder(int width, int height, int fps) {
  if (width <= 0 || height <= 0) return base::fail(base::str("invalid encoder dimensions ", width, "x", height));
  if (width % 2 != 0 || height % 2 != 0) {
    return base::fail(base::str("encoder dimensions must be even for 4:2:0 (", width, "x", height, ")"));
  }
  if (fps <= 0) return base::fail(base::str("invalid encoder frame rate ", fps));

  x264_param_t param;
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
    return base::fail("x264: invalid preset/tune name");
  }
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_bitdepth = 8;
  param.i_log_level = X264_LOG_ERROR;
  param.b_vfr_input = 0;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.b_intra_refresh = 0;
  param.i_keyint_max = fps;
  param.i_fps_num = static_cast<std::uint32_t>(fps);
  param.i_fps_den = 1;
  if (x264_param_apply_profile(&param, "baseline") < 0) return base::fail("x264: invalid profile name");
  param.rc.i_rc_method = X264_RC_CRF;
  param.rc.f_rf_constant = 23.0f;
  // The pictures are converted with BT.601's limited-range matrix; a stream that does not say so is
  // decoded by browsers with BT.709's at HD sizes, which shifts every saturated colour visibly.
  param.vui.i_colorprim = 6;   // smpte170m
  param.vui.i_transfer = 6;    // smpte170m
  param.vui.i_colmatrix = 6;   // smpte170m (BT.601)
  param.vui.b_fullrange = 0;

  x264_t* enc = x264_encoder_open(&param);
  if (enc == nullptr) return base::fail("x264: cannot open the encoder");
  // The headers libx264 makes on opening are not kept: the first keyframe carries its own.
  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  if (x264_encoder_headers(enc, &nals, &nalCount) < 0) {
    x264_encoder_close(enc);
    return base::fail("x264: cannot encode headers");
  }
  x264_picture_t picture;
  if (x264_picture_alloc(&picture, X264_CSP_I420, width, height) < 0) {
    x264_encoder_close(enc);
    return base::fail("x264: cannot allocate the picture");
  }
  return std::make_unique<X264Encoder>(enc, picture, width, height);
}

}  // namespace kelto::remote
