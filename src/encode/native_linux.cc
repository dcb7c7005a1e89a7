// The encoder's native layer on Linux: libx264 and libx265 through
// libavcodec stand in for VideoToolbox. They are this platform's encoders, so
// the layer reports them as hardware with their own names, keeps the
// VideoToolbox contract (one frame in, one access unit out, keyframes only
// when forced, parameter sets ahead of every keyframe, length-prefixed NAL
// units) and keeps the status texts of the steps it stands in for.

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encode/fault_plan.h"
#include "encode/native.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <libyuv/convert_from_argb.h>

namespace {

constexpr int32_t kCodecHEVC = 2;
constexpr int32_t kCodecH264 = 3;

// VideoToolbox's parameter, allocation and missing-encoder codes, used for the
// layer's own conditions as VideoToolbox would report them.
constexpr int32_t kParamErr = -12902;
constexpr int32_t kAllocationErr = -12904;
constexpr int32_t kCouldNotFindEncoderErr = -12908;

constexpr size_t kGrowStart = 65536;
constexpr int32_t kNalLengthSize = 4;

std::mutex faultMutex;
kiv::encode::FaultPlan faultPlan;

void writeStatus(char* err, int32_t errSize, const char* step, int32_t status) {
  if (err == nullptr || errSize <= 0) return;
  std::snprintf(err, static_cast<size_t>(errSize), "%s (OSStatus %d)", step, status);
}

// Stands in for the compression session and its format description: the
// libavcodec encoder, the picture it reads, and the newest parameter sets,
// by NAL type, in the order a format description lists them.
struct Session {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int64_t nextPts = 0;
  // The newest picture sent was a sync sample, or none was sent yet.
  bool lastKeyframe = true;
  std::map<int, std::vector<uint8_t>> parameterSets;
};

// Growable output for the parameter sets (see growAppend).
struct Growable {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
};

}  // namespace

struct kiv_vt {
  Session* session = nullptr;
  int32_t codec = 0;
  int32_t status = 0;
  int32_t called = 0;
  int32_t dropped = 0;
  int32_t keyframe = 0;
  int32_t nal_length_size = 0;
  uint8_t* out = nullptr;
  uint64_t out_len = 0;
};

namespace {

// x265 3.5 frees a frame encoder's SAO buffers on close only when the last
// picture it filtered used SAO, so an encoder whose last picture was a P
// picture keeps about 200 KB at 1080p for good. SAO runs on I pictures only
// (see setRequiredProperties), so one more forced keyframe, whose output is
// thrown away, lets the close free them. A session that was never fed, or
// whose last picture was a keyframe, needs none.
void closeOut(Session* session) {
  AVCodecContext* context = session->context;
  if (context == nullptr || session->lastKeyframe || !avcodec_is_open(context) ||
      context->codec_id != AV_CODEC_ID_HEVC || av_frame_make_writable(session->frame) < 0) {
    return;
  }
  session->frame->pts = session->nextPts++;
  session->frame->pict_type = AV_PICTURE_TYPE_I;
  if (avcodec_send_frame(context, session->frame) < 0) return;
  if (avcodec_receive_packet(context, session->packet) == 0) av_packet_unref(session->packet);
}

// x265 allocates tens of MB for every encoder it opens, much of it from its
// worker threads in blocks of a few hundred KB to a few MB. glibc serves the
// first such blocks with their own mappings, but raises its mapping
// threshold each time one is freed, so after the first close they come from
// the heap of whichever arena the thread uses; freed, they stay there. Over a
// few dozen rebuilds at 720p the arenas grew by some 90 MB and never gave it
// back. Pinning the threshold at its usual 128 KiB keeps big blocks in
// mappings that a free returns at once. The whole process keeps that rule,
// and needs it: the frames of several MB that each session captures and
// encodes lingered the same way, some 2.5 MB more for every H.264 session
// ended, so the first encoder of either codec pins it. Big blocks here are
// few and long-lived, so the rule costs little. Trimming when an HEVC
// encoder closes returns what smaller blocks left free in the arenas. The
// price is paid by the next open, which faults its memory in afresh: an HEVC
// rebuild takes about twice as long, still a fraction of a second.
constexpr int kMappingThreshold = 128 * 1024;

void pinMappingThreshold() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kMappingThreshold); });
}

void returnFreedPages(bool wasHEVC) {
  if (wasHEVC) malloc_trim(0);
}

void freeSession(Session* session) {
  if (session == nullptr) return;
  closeOut(session);
  const bool wasHEVC = session->context != nullptr && session->context->codec_id == AV_CODEC_ID_HEVC;
  avcodec_free_context(&session->context);
  av_frame_free(&session->frame);
  av_packet_free(&session->packet);
  delete session;
  returnFreedPages(wasHEVC);
}

void freeOutput(kiv_vt* vt) {
  std::free(vt->out);
  vt->out = nullptr;
  vt->out_len = 0;
}

// --- Fault plan -------------------------------------------------------------

std::optional<kiv::encode::CreateFault> takeCreateFault(int32_t codec, bool lowLatency) {
  std::lock_guard lock(faultMutex);
  auto& faults = faultPlan.failCreate;
  auto it = std::find_if(faults.begin(), faults.end(), [&](const kiv::encode::CreateFault& f) {
    return f.codec == codec && f.lowLatency == lowLatency;
  });
  if (it == faults.end()) return std::nullopt;
  kiv::encode::CreateFault fault = *it;
  faults.erase(it);
  return fault;
}

int32_t plannedStatus(const std::optional<kiv::encode::CreateFault>& fault,
                      kiv::encode::CreateStep step) {
  return fault && fault->step == step ? fault->status : 0;
}

// The create-time reports of the plan, used up by one successful create.
struct CreateReports {
  int32_t hardware = 1;
  bool rejectDataRateLimits = false;
  bool hideEncoderID = false;
};

CreateReports takeCreateReports() {
  std::lock_guard lock(faultMutex);
  CreateReports reports;
  reports.hardware = faultPlan.hardware.value_or(1);
  reports.rejectDataRateLimits = faultPlan.rejectDataRateLimits;
  reports.hideEncoderID = faultPlan.hideEncoderID;
  faultPlan.hardware.reset();
  faultPlan.rejectDataRateLimits = false;
  faultPlan.hideEncoderID = false;
  return reports;
}

// The per-frame faults of the plan, used up by one encode.
struct EncodeFaults {
  bool drop = false;
  std::optional<kiv::encode::EncodeFault> fail;
  bool ignoreForce = false;
};

EncodeFaults takeEncodeFaults(bool force) {
  std::lock_guard lock(faultMutex);
  EncodeFaults faults;
  if (faultPlan.dropFrames > 0) {
    faultPlan.dropFrames--;
    faults.drop = true;
    return faults;
  }
  faults.fail = faultPlan.failEncode;
  faultPlan.failEncode.reset();
  if (faults.fail) return faults;
  if (force && faultPlan.ignoreForcedKeyframe) {
    faultPlan.ignoreForcedKeyframe = false;
    faults.ignoreForce = true;
  }
  return faults;
}

// --- Session creation ---------------------------------------------------------

// The cores this process may run on: its affinity mask, which a container
// or taskset narrows, else what the machine has.
int coresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// x264 at ultrafast gains little beyond a few slice threads.
int h264Threads() { return std::min(4, coresAvailable()); }

// x265 runs one frame at a time (frame-threads=1) and spreads each picture's
// CTU rows (wavefront) and its motion search over its pool, which gains up
// to every core: 1080p has 34 rows of 32-pixel CTUs.
int hevcPoolThreads() { return coresAvailable(); }

const char* encoderName(int32_t codec) { return codec == kCodecHEVC ? "libx265" : "libx264"; }

// The VideoToolbox properties a session must accept, mapped onto
// libavcodec's x264/x265 options:
// - RealTime: preset ultrafast with the zerolatency tune: no lookahead, no
//   frame threads, so each frame's access unit leaves with the frame. x265
//   also takes frame-threads=1 explicitly.
// - AllowFrameReordering false: no B-frames.
// - ProfileLevel: "high" for H.264 (x264 has no constrained-high name; High
//   without B-frames is what Constrained High restricts it to), "main" for
//   HEVC; the level is chosen by the encoder, as AutoLevel does.
// - AverageBitRate: the encoder's average bitrate.
// - ExpectedFrameRate: the time base is one frame interval and pictures are
//   numbered in order, so rate control plans for fps frames a second
//   whatever timestamps the caller passes.
// - MaxKeyFrameInterval 2147483647: an infinite key interval and no scene-cut
//   keyframes; forced keyframes are IDR pictures (forced-idr), and x265 makes
//   no open GOPs. MaxKeyFrameIntervalDuration 0 needs nothing: neither encoder
//   has a time-based key interval.
// - ColorPrimaries, TransferFunction: BT.709. YCbCrMatrix: the pictures are
//   converted with libyuv's BT.601 studio-range matrix (it has no BT.709 one
//   for BGRA), so the stream signals that matrix; signalling BT.709 over
//   BT.601 samples would shift every colour on a decoder that honours it.
// VideoToolbox's low-latency rate control has no separate counterpart: the
// zerolatency configuration is what both modes need for one frame in, one
// access unit out, so the two modes encode alike.
int32_t setRequiredProperties(AVCodecContext* context, int32_t codec, int32_t fps,
                              int32_t bitrateKbps) {
  int32_t first = 0;
  auto keep = [&first](int result) {
    if (first == 0 && result < 0) first = result;
  };
  const bool hevc = codec == kCodecHEVC;
  if (bitrateKbps <= 0) keep(kParamErr);
  keep(av_opt_set(context->priv_data, "preset", "ultrafast", 0));
  keep(av_opt_set(context->priv_data, "tune", "zerolatency", 0));
  context->max_b_frames = 0;
  keep(av_opt_set(context->priv_data, "profile", hevc ? "main" : "high", 0));
  context->bit_rate = static_cast<int64_t>(bitrateKbps) * 1000;
  context->time_base = AVRational{1, fps};
  context->framerate = AVRational{fps, 1};
  context->gop_size = -1;
  keep(av_opt_set_int(context->priv_data, "forced-idr", 1, 0));
  context->color_primaries = AVCOL_PRI_BT709;
  context->color_trc = AVCOL_TRC_BT709;
  context->colorspace = AVCOL_SPC_SMPTE170M;
  context->color_range = AVCOL_RANGE_MPEG;
  if (hevc) {
    // SAO on I pictures only (selective-sao=1): keyframes gain it at little
    // cost, P pictures keep ultrafast's speed, and the encoder can be closed
    // without losing its SAO buffers (see closeOut).
    keep(av_opt_set(context->priv_data, "x265-params",
                    ("keyint=-1:scenecut=0:open-gop=0:frame-threads=1:repeat-headers=1:"
                     "sao=1:selective-sao=1:log-level=error:pools=" +
                     std::to_string(hevcPoolThreads()))
                        .c_str(),
                    0));
  } else {
    context->thread_count = h264Threads();
    keep(av_opt_set(context->priv_data, "x264-params",
                    "keyint=infinite:scenecut=0:repeat-headers=1", 0));
  }
  return first;
}

// DataRateLimits [kbps x 1000 / 8 x 2 bytes, 1.0 s]: at most twice the
// average rate in any second, which is a VBV of twice the average rate with a
// buffer of that many bits. MaximizePowerEfficiency has no counterpart in a
// software encoder and is left out, as its result is ignored anyway.
void setDataRateLimits(AVCodecContext* context, int32_t bitrateKbps) {
  const int64_t bytesPerSecond = static_cast<int64_t>(bitrateKbps) * 1000 / 8 * 2;
  context->rc_max_rate = bytesPerSecond * 8;
  context->rc_buffer_size = static_cast<int>(std::min<int64_t>(bytesPerSecond * 8, INT32_MAX));
}

Session* newSession(int32_t codec, int32_t width, int32_t height) {
  const AVCodec* encoder = avcodec_find_encoder_by_name(encoderName(codec));
  if (encoder == nullptr) return nullptr;
  auto* session = new (std::nothrow) Session;
  if (session == nullptr) return nullptr;
  session->context = avcodec_alloc_context3(encoder);
  session->frame = av_frame_alloc();
  session->packet = av_packet_alloc();
  if (session->context == nullptr || session->frame == nullptr || session->packet == nullptr) {
    freeSession(session);
    return nullptr;
  }
  session->context->width = width;
  session->context->height = height;
  session->context->pix_fmt = codec == kCodecHEVC ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  return session;
}

// avcodec_open2 and the picture buffer: the encoder has checked the size and
// every option and is ready for the first frame.
int32_t prepareSession(Session* session) {
  // x264 refuses an odd size only when it opens, and then keeps part of the
  // state it made; NV12 has no odd sizes, so they are refused here instead.
  const AVCodecContext* context = session->context;
  if (context->pix_fmt == AV_PIX_FMT_NV12 && (context->width % 2 != 0 || context->height % 2 != 0)) {
    return AVERROR(EINVAL);
  }
  int result = avcodec_open2(session->context, nullptr, nullptr);
  if (result < 0) return result;
  AVFrame* frame = session->frame;
  frame->format = session->context->pix_fmt;
  frame->width = session->context->width;
  frame->height = session->context->height;
  frame->color_primaries = session->context->color_primaries;
  frame->color_trc = session->context->color_trc;
  frame->colorspace = session->context->colorspace;
  frame->color_range = session->context->color_range;
  return av_frame_get_buffer(frame, 0);
}

void quietLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// --- NAL units --------------------------------------------------------------

struct Nal {
  const uint8_t* data;
  size_t size;
};

// The NAL units of an Annex B byte stream, without start codes and without the
// zero bytes that may trail a unit.
std::vector<Nal> splitAnnexB(const uint8_t* data, size_t size) {
  std::vector<Nal> nals;
  auto isStart = [&](size_t i) {
    return i + 3 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
  };
  size_t i = 0;
  while (i < size && !isStart(i)) i++;
  while (i < size) {
    const size_t begin = i + 3;
    size_t end = begin;
    while (end < size && !isStart(end)) end++;
    size_t next = end;
    while (end > begin && data[end - 1] == 0) end--;
    if (end > begin) nals.push_back(Nal{data + begin, end - begin});
    i = next;
  }
  return nals;
}

int nalType(int32_t codec, const Nal& nal) {
  return codec == kCodecHEVC ? (nal.data[0] >> 1) & 0x3f : nal.data[0] & 0x1f;
}

bool isParameterSet(int32_t codec, int type) {
  return codec == kCodecHEVC ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

// A sync sample starts with an IDR picture: H.264 type 5, HEVC IDR_W_RADL and
// IDR_N_LP. Forced keyframes are IDR on both encoders.
bool isIDR(int32_t codec, int type) {
  return codec == kCodecHEVC ? type == 19 || type == 20 : type == 5;
}

void putLength(uint8_t* at, size_t length) {
  at[0] = static_cast<uint8_t>(length >> 24);
  at[1] = static_cast<uint8_t>(length >> 16);
  at[2] = static_cast<uint8_t>(length >> 8);
  at[3] = static_cast<uint8_t>(length);
}

// Appends bytes, growing the capacity from the old one (or 64 KiB) by
// doubling; -1 leaves the buffer as it was when memory runs out.
int growAppend(Growable& buffer, const uint8_t* bytes, size_t size) {
  if (buffer.len + size > buffer.cap) {
    size_t cap = buffer.cap != 0 ? buffer.cap : kGrowStart;
    while (cap < buffer.len + size) cap *= 2;
    auto* grown = static_cast<uint8_t*>(std::realloc(buffer.data, cap));
    if (grown == nullptr) return -1;
    buffer.data = grown;
    buffer.cap = cap;
  }
  std::memcpy(buffer.data + buffer.len, bytes, size);
  buffer.len += size;
  return 0;
}

int appendPrefixed(Growable& buffer, const std::vector<uint8_t>& nal) {
  uint8_t prefix[kNalLengthSize];
  putLength(prefix, nal.size());
  if (growAppend(buffer, prefix, sizeof prefix) != 0) return -1;
  return growAppend(buffer, nal.data(), nal.size());
}

// --- Output callback ----------------------------------------------------------

void failOutput(kiv_vt* vt, Growable& buffer, int32_t status) {
  std::free(buffer.data);
  vt->status = status;
}

// Appends the sample's data (the picture's NAL units, length-prefixed),
// growing the buffer to exactly the size needed.
void appendSample(kiv_vt* vt, Growable& buffer, const std::vector<Nal>& sample) {
  size_t size = 0;
  for (const Nal& nal : sample) size += kNalLengthSize + nal.size;
  if (size == 0) return failOutput(vt, buffer, kParamErr);
  if (buffer.cap < buffer.len + size) {
    auto* grown = static_cast<uint8_t*>(std::realloc(buffer.data, buffer.len + size));
    if (grown == nullptr) return failOutput(vt, buffer, kAllocationErr);
    buffer.data = grown;
    buffer.cap = buffer.len + size;
  }
  for (const Nal& nal : sample) {
    putLength(buffer.data + buffer.len, nal.size);
    std::memcpy(buffer.data + buffer.len + kNalLengthSize, nal.data, nal.size);
    buffer.len += kNalLengthSize + nal.size;
  }
  vt->out = buffer.data;
  vt->out_len = buffer.len;
}

// What VideoToolbox's output callback does for one frame, over the encoder's
// Annex B packet: the parameter sets go to the format description, the rest
// is the sample; a keyframe's output starts with every parameter set.
void outputCallback(kiv_vt* vt, int32_t status, const AVPacket* packet) {
  vt->called = 1;
  vt->status = status;
  if (status != 0) return;
  if (packet == nullptr || packet->size <= 0) {
    vt->dropped = 1;
    return;
  }
  Session* session = vt->session;
  std::vector<Nal> sample;
  for (const Nal& nal : splitAnnexB(packet->data, static_cast<size_t>(packet->size))) {
    const int type = nalType(vt->codec, nal);
    if (isParameterSet(vt->codec, type)) {
      session->parameterSets[type].assign(nal.data, nal.data + nal.size);
      continue;
    }
    if (isIDR(vt->codec, type)) vt->keyframe = 1;
    sample.push_back(nal);
  }
  vt->nal_length_size = kNalLengthSize;
  Growable buffer;
  session->lastKeyframe = vt->keyframe != 0;
  if (vt->keyframe) {
    if (session->parameterSets.empty()) return failOutput(vt, buffer, kParamErr);
    for (const auto& entry : session->parameterSets) {
      if (appendPrefixed(buffer, entry.second) != 0) return failOutput(vt, buffer, kAllocationErr);
    }
  }
  appendSample(vt, buffer, sample);
}

// --- Encoding -----------------------------------------------------------------

// Converts the BGRA picture into the session's frame: NV12 for x264, the
// layout VideoToolbox is fed; I420 for x265, which takes no NV12.
int convertPicture(Session* session, const kiv_pixbuf* buffer) {
  AVFrame* frame = session->frame;
  int result = av_frame_make_writable(frame);
  if (result < 0) return result;
  const uint8_t* src = kiv_pixbuf_const_bytes(buffer);
  const int stride = static_cast<int>(kiv_pixbuf_stride(buffer));
  if (frame->format == AV_PIX_FMT_NV12) {
    return libyuv::ARGBToNV12(src, stride, frame->data[0], frame->linesize[0], frame->data[1],
                              frame->linesize[1], frame->width, frame->height);
  }
  return libyuv::ARGBToI420(src, stride, frame->data[0], frame->linesize[0], frame->data[1],
                            frame->linesize[1], frame->data[2], frame->linesize[2], frame->width,
                            frame->height);
}

// VTCompressionSessionEncodeFrame and CompleteFrames in one: sends the picture
// and runs the output callback for the access unit that leaves with it.
int32_t encodeFrame(kiv_vt* vt, const kiv_pixbuf* buffer, bool force) {
  Session* session = vt->session;
  AVCodecContext* context = session->context;
  if (buffer == nullptr || kiv_pixbuf_width(buffer) != context->width ||
      kiv_pixbuf_height(buffer) != context->height) {
    return kParamErr;
  }
  int result = convertPicture(session, buffer);
  if (result < 0) return result;
  session->frame->pts = session->nextPts++;
  session->frame->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  result = avcodec_send_frame(context, session->frame);
  if (result < 0) return result;
  session->lastKeyframe = false;
  result = avcodec_receive_packet(context, session->packet);
  if (result == AVERROR(EAGAIN)) return 0;
  outputCallback(vt, result < 0 ? result : 0, result < 0 ? nullptr : session->packet);
  av_packet_unref(session->packet);
  return 0;
}

// Plays a planned encode fault in place of the encoder, which is skipped so
// the stream it has made stays decodable.
int32_t playEncodeFault(kiv_vt* vt, const kiv::encode::EncodeFault& fault) {
  using kiv::encode::EncodeFaultKind;
  switch (fault.kind) {
    case EncodeFaultKind::kEncodeCall:
      return fault.status;
    case EncodeFaultKind::kDroppedWithError:
      vt->called = 1;
      vt->dropped = 1;
      vt->status = fault.status;
      return 0;
    case EncodeFaultKind::kOutputError:
      outputCallback(vt, fault.status, nullptr);
      return 0;
    case EncodeFaultKind::kNoCallback:
      return 0;
  }
  return 0;
}

void clearFrameFields(kiv_vt* vt) {
  vt->status = 0;
  vt->keyframe = 0;
  vt->dropped = 0;
  vt->called = 0;
  vt->out = nullptr;
  vt->out_len = 0;
}

// --- Synthetic pictures ---------------------------------------------------------

uint8_t grayForLuma(int luma) {
  return static_cast<uint8_t>(std::clamp(((luma - 16) * 255 + 109) / 219, 0, 255));
}

void putGray(kiv_pixbuf* buffer, int x, int y, uint8_t gray) {
  uint8_t* pixel = kiv_pixbuf_bytes(buffer) + static_cast<size_t>(y) * kiv_pixbuf_stride(buffer) +
                   static_cast<size_t>(x) * 4;
  pixel[0] = pixel[1] = pixel[2] = gray;
  pixel[3] = 255;
}

int positiveMod(int64_t value, int64_t modulus) {
  return static_cast<int>(((value % modulus) + modulus) % modulus);
}

uint32_t xorshift(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

uint32_t noiseSeed(int32_t value) { return 1u - static_cast<uint32_t>(value) * 1640531535u; }

}  // namespace

extern "C" {

int kiv_vt_create(int32_t codec, int32_t width, int32_t height, int32_t fps, int32_t bitrate_kbps,
                  int32_t low_latency, kiv_vt** out, kiv_vt_info* info, char* err,
                  int32_t err_size) {
  using kiv::encode::CreateStep;
  if (codec != kCodecHEVC && codec != kCodecH264) {
    writeStatus(err, err_size, "unsupported codec", kParamErr);
    return -1;
  }
  auto* vt = new (std::nothrow) kiv_vt;
  if (vt == nullptr) {
    writeStatus(err, err_size, "out of memory", kAllocationErr);
    return -1;
  }
  vt->codec = codec;
  quietLibav();
  const auto fault = takeCreateFault(codec, low_latency != 0);
  int32_t status = plannedStatus(fault, CreateStep::kSessionCreate);
  if (status == 0 && fps > 0) {
    pinMappingThreshold();
    vt->session = newSession(codec, width, height);
    if (vt->session == nullptr) status = kCouldNotFindEncoderErr;
  } else if (status == 0) {
    status = kParamErr;
  }
  if (status != 0) {
    delete vt;
    writeStatus(err, err_size, "VTCompressionSessionCreate", status);
    return -1;
  }
  status = plannedStatus(fault, CreateStep::kRequiredProperty);
  const int32_t rejected = setRequiredProperties(vt->session->context, codec, fps, bitrate_kbps);
  if (status == 0) status = rejected;
  if (status != 0) {
    kiv_vt_destroy(vt);
    writeStatus(err, err_size, "required encoder property rejected", status);
    return -1;
  }
  const CreateReports reports = takeCreateReports();
  if (!reports.rejectDataRateLimits) setDataRateLimits(vt->session->context, bitrate_kbps);
  status = plannedStatus(fault, CreateStep::kPrepare);
  if (status == 0) status = prepareSession(vt->session);
  if (status != 0) {
    kiv_vt_destroy(vt);
    writeStatus(err, err_size, "VTCompressionSessionPrepareToEncodeFrames", status);
    return -1;
  }
  if (info != nullptr) {
    std::memset(info, 0, sizeof *info);
    info->low_latency = low_latency != 0;
    info->burst_limit = !reports.rejectDataRateLimits;
    info->hardware = reports.hardware;
    if (!reports.hideEncoderID) {
      std::snprintf(info->encoder_id, sizeof info->encoder_id, "%s", encoderName(codec));
    }
  }
  *out = vt;
  return 0;
}

int kiv_vt_encode(kiv_vt* vt, kiv_pixbuf* buffer, int64_t timestamp_us, int32_t force_keyframe,
                  uint8_t** out, uint64_t* out_len, int32_t* keyframe, int32_t* nal_length_size,
                  char* err, int32_t err_size) {
  // Timestamps only order frames on VideoToolbox; the encoder here numbers
  // them itself (see setRequiredProperties), so the value is not needed.
  (void)timestamp_us;
  clearFrameFields(vt);
  const EncodeFaults faults = takeEncodeFaults(force_keyframe != 0);
  int32_t status = 0;
  if (faults.drop) {
    vt->called = 1;
    vt->dropped = 1;
  } else if (faults.fail) {
    status = playEncodeFault(vt, *faults.fail);
  } else {
    status = encodeFrame(vt, buffer, force_keyframe != 0 && !faults.ignoreForce);
  }
  if (status != 0) {
    freeOutput(vt);
    writeStatus(err, err_size, "encode frame", status);
    return -1;
  }
  if (vt->called && vt->dropped && vt->status == 0) {
    freeOutput(vt);
    return 1;
  }
  if (!vt->called || vt->dropped || vt->status != 0 || vt->out == nullptr) {
    freeOutput(vt);
    const char* step = vt->dropped  ? "encoder dropped the frame"
                       : vt->called ? "encoder output"
                                    : "no encoder output";
    writeStatus(err, err_size, step, vt->status);
    return -1;
  }
  *out = vt->out;
  *out_len = vt->out_len;
  *keyframe = vt->keyframe;
  *nal_length_size = vt->nal_length_size;
  vt->out = nullptr;
  vt->out_len = 0;
  return 0;
}

void kiv_vt_free(uint8_t* bytes) { std::free(bytes); }

void kiv_vt_destroy(kiv_vt* vt) {
  if (vt == nullptr) return;
  freeSession(vt->session);
  freeOutput(vt);
  delete vt;
}

kiv_pixbuf* kiv_vt_test_buffer(int32_t width, int32_t height, int32_t phase) {
  kiv_pixbuf* buffer = kiv_pixbuf_create(width, height);
  if (buffer == nullptr) return nullptr;
  const int squareLeft = positiveMod(static_cast<int64_t>(phase) * 8, std::max(1, width - 64));
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const bool square = y >= 64 && y < 128 && x >= squareLeft && x < squareLeft + 64;
      const int luma = square ? 235 : 16 + x * 219 / std::max(1, width - 1);
      putGray(buffer, x, y, grayForLuma(luma));
    }
  }
  return buffer;
}

kiv_pixbuf* kiv_vt_test_noise_buffer(int32_t width, int32_t height, int32_t seed) {
  kiv_pixbuf* buffer = kiv_vt_test_buffer(width, height, 0);
  if (buffer == nullptr) return nullptr;
  uint32_t x = noiseSeed(seed);
  for (int row = 0; row < height; row++) {
    uint8_t* pixel =
        kiv_pixbuf_bytes(buffer) + static_cast<size_t>(row) * kiv_pixbuf_stride(buffer);
    for (int column = 0; column < width; column++, pixel += 4) {
      for (int channel = 0; channel < 3; channel++) {
        pixel[channel] = static_cast<uint8_t>(16 + xorshift(x) % 220);
      }
    }
  }
  return buffer;
}

kiv_pixbuf* kiv_vt_test_busy_buffer(int32_t width, int32_t height, int32_t phase) {
  kiv_pixbuf* buffer = kiv_vt_test_buffer(width, height, 0);
  if (buffer == nullptr) return nullptr;
  const int shift = positiveMod(static_cast<int64_t>(phase) * 8, width);
  const int barWidth = std::max(1, width / 8);
  uint32_t x = noiseSeed(phase);
  for (int row = 0; row < height; row++) {
    for (int column = 0; column < width; column++) {
      const bool noisy =
          row >= height / 4 && row < height / 2 && column >= width / 4 && column < width / 2;
      const int luma = noisy ? static_cast<int>(xorshift(x) & 0xff)
                             : 16 + 27 * ((shift + column) / barWidth % 8);
      putGray(buffer, column, row, grayForLuma(luma));
    }
  }
  return buffer;
}

void kiv_vt_release_buffer(kiv_pixbuf* buffer) { kiv_pixbuf_release(buffer); }

#if defined(__SANITIZE_ADDRESS__)
// x265 3.5 keeps, for every encoder it opens, one copy of its parameters that
// it never attaches to the encoder, and copies of the pool string (a few
// bytes) made while parsing and copying parameters; nothing outside the
// library can free them. The copy comes from x265's own allocator, whose
// stack the leak checker cannot follow further, so that allocator is left
// out whole; the heap test of repeated rebuilds holds what stays behind to a
// few KB an encoder.
const char* __lsan_default_suppressions() {
  return "leak:x265_param_parse\nleak:x265_copy_params\nleak:x265::x265_malloc\n";
}
#endif


}  // extern "C"

namespace kiv::encode {

void SetFaultPlan(FaultPlan plan) {
  std::lock_guard lock(faultMutex);
  faultPlan = std::move(plan);
}

void ClearFaultPlan() { SetFaultPlan(FaultPlan{}); }

FaultPlan CurrentFaultPlan() {
  std::lock_guard lock(faultMutex);
  return faultPlan;
}

}  // namespace kiv::encode
