/*
 * Decodes the newest still frame from raw MPEG-1 or MPEG-2 video with the in-process codec library
 * and returns it as PNG, next to slot-keyed helpers for video logging and for serialising decodes.
 * decode_newest_video_frame pads the input, installs a logging hook once, then tries each decoder
 * in turn through decode_with, which feeds parser output to the decoder and keeps the last frame
 * that has a size. frame_to_rgba converts that frame for encode_png. While a decode runs, a
 * thread-local pointer routes this thread's codec error lines into the failure message, and one
 * deadline bounds both decoder attempts together.
 */
#include "server/video_decode.h"

#include <cstdarg>
#include <map>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include "codecs/image.h"
#include "common/debug.h"
#include "common/util.h"

namespace neskws {

// Checked first, so disabled logging skips formatting.
void _vid_log(std::string_view message) {
  if (!VID_LOG_ENABLED) return;
  _dlog(fmt::format("{} {}", VID_LOG_PREFIX, message));
}

void _vid_log_snapshot_url(int slot, long long seq, std::string_view url) {
  if (!VID_LOG_ENABLED) return;
  static std::mutex mutex;
  static std::map<int, double> last_by_slot;
  const double now = monotonic_time();
  {
    std::lock_guard guard(mutex);
    auto it = last_by_slot.find(slot);
    // The stamp is updated only when a line is logged: for one slot, a call 0.2 s after a logged
    // one is dropped and a call 0.4 s after it is logged.
    if (it != last_by_slot.end() && now - it->second < 0.35) return;
    last_by_slot[slot] = now;
  }
  _vid_log(fmt::format("snap_url slot={} seq={} url={}", slot, seq, url));
}

// Each mutex sits behind a unique_ptr, so its address stays fixed as the map grows; entries are
// never erased, so the returned reference outlives the registry lock.
std::mutex& _vid_decode_lock(int slot) {
  static std::mutex registry_mutex;
  static std::map<int, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(registry_mutex);
  auto& lock = locks[slot];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

namespace {

// The codec library logs through one process-wide callback. While this thread decodes a
// texture frame its error lines are collected for the failure report instead of printed;
// everyone else's messages take the library's usual path.
thread_local std::string* tl_codec_messages = nullptr;

void codec_log_callback(void* avcl, int level, const char* fmt_text, va_list args) {
  if (!tl_codec_messages) {
    av_log_default_callback(avcl, level, fmt_text, args);
    return;
  }
  // Only AV_LOG_ERROR and more severe levels, which have lower numbers, are kept; once more than
  // 4096 characters are collected, further lines are dropped.
  if (level > AV_LOG_ERROR || tl_codec_messages->size() > 4096) return;
  char line[512];
  int print_prefix = 1;
  va_list copy;
  // Formatting reads a copy, so `args` is not consumed by this call.
  va_copy(copy, args);
  av_log_format_line(avcl, level, fmt_text, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  *tl_codec_messages += line;
}

// The callback is process-wide; call_once makes it cheap to call before every decode.
void install_log_callback() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(codec_log_callback); });
}

struct CollectMessages {
  // Sets the sink for this thread only; the destructor clears it on every return path.
  explicit CollectMessages(std::string& sink) { tl_codec_messages = &sink; }
  ~CollectMessages() { tl_codec_messages = nullptr; }
};

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

struct CodecDeleter {
  // The free functions take a pointer to the pointer, so each overload passes its own local copy.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
  void operator()(AVFrame* f) const { av_frame_free(&f); }
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
template <typename T>
using CodecPtr = std::unique_ptr<T, CodecDeleter>;

// The frame as an opaque RGBA image; nothing for a frame the converter cannot take.
std::optional<RgbaImage> frame_to_rgba(const AVFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 || frame.format < 0) return std::nullopt;
  // The product is taken in 64 bits, so a frame like 70000×70000 cannot overflow before the limit
  // check.
  if (static_cast<std::int64_t>(frame.width) * frame.height > MAX_DECODE_PIXELS) return std::nullopt;
  // Source and target have the same size, so only the pixel format changes and point sampling is
  // enough.
  CodecPtr<SwsContext> sws(sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                          frame.width, frame.height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr,
                                          nullptr));
  if (!sws) return std::nullopt;
  RgbaImage out = RgbaImage::blank(frame.width, frame.height);
  std::uint8_t* dst[4] = {out.px.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(out.stride()), 0, 0, 0};
  const int rows = sws_scale(sws.get(), frame.data, frame.linesize, 0, frame.height, dst, dst_stride);
  // Fewer rows than the frame height means the conversion failed.
  if (rows != frame.height) return std::nullopt;
  return out;
}

enum class Outcome { Frame, NoFrame, TimedOut, SetupFailed };

struct Attempt {
  Outcome outcome = Outcome::NoFrame;
  CodecPtr<AVFrame> frame;
  int last_error = 0;
  std::string setup_error;
};

Attempt decode_with(AVCodecID id, const Bytes& padded, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  Attempt a;
  const AVCodec* codec = avcodec_find_decoder(id);
  CodecPtr<AVCodecParserContext> parser(av_parser_init(id));
  CodecPtr<AVCodecContext> ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
  CodecPtr<AVPacket> packet(av_packet_alloc());
  CodecPtr<AVFrame> frame(av_frame_alloc());
  // a.frame keeps the newest usable frame, while `frame` receives each decoder output in turn.
  a.frame.reset(av_frame_alloc());
  if (!codec || !parser || !ctx || !packet || !frame || !a.frame) {
    a.outcome = Outcome::SetupFailed;
    a.setup_error = fmt::format("decoder {} unavailable", avcodec_get_name(id));
    return a;
  }
  // Decoding stays on the calling thread.
  ctx->thread_count = 1;
  if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
    a.outcome = Outcome::SetupFailed;
    a.setup_error = av_error_text(rc);
    return a;
  }
  bool have_frame = false;
  // Each frame with a size replaces the kept one, so only the newest survives; frames without a
  // size are released.
  auto drain_frames = [&] {
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      if (frame->width > 0 && frame->height > 0) {
        av_frame_unref(a.frame.get());
        av_frame_move_ref(a.frame.get(), frame.get());
        have_frame = true;
      } else {
        av_frame_unref(frame.get());
      }
    }
  };
  auto send = [&](AVPacket* p) {
    const int rc = avcodec_send_packet(ctx.get(), p);
    // EAGAIN and EOF are not treated as failures; other errors are recorded, but decoding goes on,
    // so damaged input does not end the attempt.
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) a.last_error = rc;
    drain_frames();
  };

  const std::uint8_t* data = padded.data();
  int remaining = static_cast<int>(size);
  while (remaining > 0) {
    // The deadline is checked before each parse step; a timeout returns without flushing the
    // parser.
    if (std::chrono::steady_clock::now() > deadline) {
      a.outcome = Outcome::TimedOut;
      return a;
    }
    const int used = av_parser_parse2(parser.get(), ctx.get(), &packet->data, &packet->size, data, remaining,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) {
      a.last_error = used;
      break;
    }
    data += used;
    remaining -= used;
    if (packet->size > 0) send(packet.get());
    if (used == 0 && packet->size == 0) break;  // no progress: never spin
  }
  // The parser holds back the last picture until it sees the next start code or the end.
  av_parser_parse2(parser.get(), ctx.get(), &packet->data, &packet->size, padded.data() + size, 0, AV_NOPTS_VALUE,
                   AV_NOPTS_VALUE, 0);
  if (packet->size > 0) send(packet.get());
  // A null packet puts the decoder into draining mode, so frames it still holds are delivered to
  // drain_frames.
  send(nullptr);
  a.outcome = have_frame ? Outcome::Frame : Outcome::NoFrame;
  return a;
}

}  // namespace

VideoFrameResult decode_newest_video_frame(ByteView stream, std::chrono::milliseconds limit) {
  install_log_callback();
  VideoFrameResult result;
  // The length must fit the int that decode_with counts with, padding included.
  if (stream.size() > static_cast<std::size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
    result.rc = 1;
    result.error = "stream too large";
    return result;
  }
  // The parser reads a little past the end of its input; the padding must be zero.
  Bytes padded(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::copy(stream.begin(), stream.end(), padded.begin());
  const auto deadline = std::chrono::steady_clock::now() + limit;

  std::string messages;
  CollectMessages collect(messages);
  // Each attempt starts with empty messages. A setup failure or a frame that cannot be converted
  // moves on to the next decoder, a timeout ends everything, and after the loop the result
  // describes the last attempt.
  for (const auto& [id, name] : {std::pair{AV_CODEC_ID_MPEG1VIDEO, "mpeg1video"}, std::pair{AV_CODEC_ID_MPEG2VIDEO, "mpeg2video"}}) {
    result.format = name;
    messages.clear();
    Attempt a = decode_with(id, padded, stream.size(), deadline);
    if (a.outcome == Outcome::SetupFailed) {
      result.exception = true;
      result.rc = 1;
      result.error = a.setup_error;
      continue;
    }
    result.exception = false;
    // The deadline is shared, so a second decoder would have no time left.
    if (a.outcome == Outcome::TimedOut) {
      result.rc = 1;
      result.error = fmt::format("decoding took longer than {} ms", limit.count());
      return result;
    }
    if (a.outcome == Outcome::Frame) {
      if (auto rgba = frame_to_rgba(*a.frame)) {
        result.png = encode_png(*rgba);
        if (!result.png.empty()) {
          result.rc = 0;
          result.error.clear();
          return result;
        }
      }
      result.rc = 1;
      result.error = "decoded frame could not be converted";
      continue;
    }
    // For example, no codec error and no messages gives rc 1 with "no complete frame".
    result.rc = a.last_error != 0 ? a.last_error : 1;
    result.error = messages.empty() ? (a.last_error ? av_error_text(a.last_error) : "no complete frame") : messages;
  }
  return result;
}

}  // namespace neskws
