#ifndef KIV_ENCODE_TEST_DECODER_H_
#define KIV_ENCODE_TEST_DECODER_H_

// Tests only: libavcodec's own H.264 and HEVC decoders, to play back what the
// encoder made, and the source pictures in the encoder's YUV for comparing.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <libyuv/convert_from_argb.h>

#include "sim/pixel_buffer.h"

namespace kiv::encode::testing {

// One decoded picture's planes, tightly packed (I420).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
  int colorspace = 0;
  int primaries = 0;
};

// The I420 planes of a BGRA buffer as the encoder's converter makes them.
inline Picture SourcePicture(const kiv_pixbuf* buffer) {
  Picture picture;
  picture.width = kiv_pixbuf_width(buffer);
  picture.height = kiv_pixbuf_height(buffer);
  const int cw = (picture.width + 1) / 2;
  const int ch = (picture.height + 1) / 2;
  picture.y.resize(static_cast<size_t>(picture.width) * picture.height);
  picture.u.resize(static_cast<size_t>(cw) * ch);
  picture.v.resize(picture.u.size());
  libyuv::ARGBToI420(kiv_pixbuf_const_bytes(buffer), static_cast<int>(kiv_pixbuf_stride(buffer)),
                     picture.y.data(), picture.width, picture.u.data(), cw, picture.v.data(), cw,
                     picture.width, picture.height);
  return picture;
}

// Peak signal-to-noise ratio of two planes in dB (99 when equal).
inline double PlanePSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

// The largest luma difference of two pictures of one size inside
// [x0, x1) x [y0, y1).
inline int MaxLumaDiff(const Picture& a, const Picture& b, int x0, int y0, int x1, int y1) {
  int most = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const size_t i = static_cast<size_t>(y) * a.width + x;
      most = std::max(most, std::abs(int{a.y[i]} - int{b.y[i]}));
    }
  }
  return most;
}

// A decoder fed one Annex B access unit at a time, with no frame delay, so
// each unit that holds a picture gives that picture back at once.
class Decoder {
 public:
  explicit Decoder(const char* name) {
    const AVCodec* codec = avcodec_find_decoder_by_name(name);
    if (codec == nullptr) return;
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->err_recognition = AV_EF_EXPLODE;
    if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  bool ok() const { return context_ != nullptr; }

  // Decodes one access unit; the pictures it gave back at once, or an error
  // text in *error.
  std::vector<Picture> Decode(const std::vector<uint8_t>& unit, std::string* error) {
    std::vector<Picture> pictures;
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) {
      *error = "no memory";
      return pictures;
    }
    std::copy(unit.begin(), unit.end(), packet_->data);
    int result = avcodec_send_packet(context_, packet_);
    if (result < 0) {
      *error = "send packet " + std::to_string(result);
      return pictures;
    }
    while ((result = avcodec_receive_frame(context_, frame_)) == 0) {
      pictures.push_back(Copy(frame_));
    }
    if (result != AVERROR(EAGAIN)) *error = "receive frame " + std::to_string(result);
    return pictures;
  }

 private:
  static Picture Copy(const AVFrame* frame) {
    Picture picture;
    picture.width = frame->width;
    picture.height = frame->height;
    picture.colorspace = frame->colorspace;
    picture.primaries = frame->color_primaries;
    const int cw = (frame->width + 1) / 2;
    const int ch = (frame->height + 1) / 2;
    CopyPlane(frame->data[0], frame->linesize[0], frame->width, frame->height, &picture.y);
    CopyPlane(frame->data[1], frame->linesize[1], cw, ch, &picture.u);
    CopyPlane(frame->data[2], frame->linesize[2], cw, ch, &picture.v);
    return picture;
  }

  static void CopyPlane(const uint8_t* data, int stride, int width, int height,
                        std::vector<uint8_t>* out) {
    for (int row = 0; row < height; row++) {
      out->insert(out->end(), data + static_cast<ptrdiff_t>(row) * stride,
                  data + static_cast<ptrdiff_t>(row) * stride + width);
    }
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

}  // namespace kiv::encode::testing

#endif  // KIV_ENCODE_TEST_DECODER_H_
