#pragma once
// Still frames of the phone's MPEG-1 video texture streams, and the video-stream diagnostics.
// Decoding happens in-process; no codec headers leak out of this file.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace neskws {

// Video-stream diagnostics go to the diagnostic log only while this is on.
inline std::atomic<bool> VID_LOG_ENABLED{false};
inline constexpr std::string_view VID_LOG_PREFIX = "vid_mpeg1_strm";

// Logs "{VID_LOG_PREFIX} {message}" when VID_LOG_ENABLED is on.
void _vid_log(std::string_view message);
// "{prefix} snap_url slot={slot} seq={seq} url={url}", at most once per slot every 350 ms.
void _vid_log_snapshot_url(int slot, long long seq, std::string_view url);

// The decode lock of a texture slot, created on first use and kept for the life of the process.
// Take it without waiting (try_lock): a busy slot serves its previous frame.
std::mutex& _vid_decode_lock(int slot);

struct VideoFrameResult {
  Bytes png;          // the newest complete frame as PNG; empty when none was decoded
  int rc = 0;         // 0 on success, else a negative codec error or 1
  std::string format; // the decoder that was tried last
  std::string error;  // the decoder's messages, or why it could not run
  bool exception = false;  // the decoder could not be set up at all
};

// Decodes MPEG-1 video (MPEG-2 as a second try) and returns the last frame it completes. Garbage,
// a stream cut anywhere and a stream starting mid-picture are all fine. Gives up (no frame) once
// `limit` has passed.
VideoFrameResult decode_newest_video_frame(ByteView stream,
                                           std::chrono::milliseconds limit = std::chrono::milliseconds(1200));

}  // namespace neskws
