// Video texture streams and firmware updates.
#include <algorithm>
#include <string_view>

#include "common/debug.h"
#include "common/util.h"
#include "model/protocol.h"
#include "parser/stream_parser.h"

namespace neskws {

namespace {

// Once a slot's joined stream passes 2,000,000 bytes it is cut to its newest 1,500,000, so
// trimming happens in batches of at least 500,000 bytes.
constexpr std::size_t kVideoStreamMax = 2000000;
constexpr std::size_t kVideoStreamKeep = 1500000;
// Number of newest payloads kept in a slot's history.
constexpr std::size_t kVideoHistoryMax = 24;
// A sequence header without the start flag restarts a stream only once this much is buffered.
constexpr std::size_t kVideoRestartAbove = 65536;
// Bytes taken as the preamble when a payload begins with a sequence header but holds no picture
// start code.
constexpr std::size_t kPreambleFallback = 512;

constexpr std::uint8_t kSequenceHeader[] = {0x00, 0x00, 0x01, 0xB3};
constexpr std::uint8_t kPictureStart[] = {0x00, 0x00, 0x01, 0x00};

constexpr int kVideoFlagStart = 0x8000;
constexpr int kVideoFlagStop = 0x4000;

constexpr long long kOtaLargeImage = 524288;
constexpr long long kOtaSmallImage = 262144;
constexpr double kOtaFailFraction = 0.3;

// True only when data is at least as long as prefix and begins with it.
bool starts_with(ByteView data, std::span<const std::uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// Offset of the first picture start code at or after `from`, or npos.
std::size_t find_picture_start(ByteView data, std::size_t from) {
  // from is clamped to the size, so a start past the end searches an empty range and returns npos.
  auto it = std::search(data.begin() + static_cast<std::ptrdiff_t>(std::min(from, data.size())), data.end(),
                        std::begin(kPictureStart), std::end(kPictureStart));
  return it == data.end() ? std::string_view::npos : static_cast<std::size_t>(it - data.begin());
}

// The headers before the first picture of a stream's first payload; empty when none can be told.
Bytes find_preamble(const Bytes& payload) {
  // The search starts at offset 1 so a picture start at offset 0 never yields an empty preamble;
  // e.g. a picture start at offset 204 makes the first 204 bytes the preamble.
  const std::size_t pic = find_picture_start(payload, 1);
  if (pic != std::string_view::npos) return Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(pic));
  // Without a picture start, a payload opening with a sequence header gives its first 512 bytes,
  // or all of it when shorter.
  if (starts_with(payload, kSequenceHeader)) {
    const std::size_t n = std::min(payload.size(), kPreambleFallback);
    return Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return {};
}

// operator[] creates the slot's stream and history on first use. A start payload empties both; so
// does a payload opening with a sequence header once over 65536 bytes are buffered. The preamble
// changes only on a start payload that has one, so an earlier preamble survives otherwise.
void keep_video_stream(Scene& scene, int slot, const Bytes& payload, bool start) {
  Bytes& stream = scene.video_stream_by_slot[slot];
  std::vector<Bytes>& history = scene.video_chunk_history_by_slot[slot];
  if (start || (starts_with(payload, kSequenceHeader) && stream.size() > kVideoRestartAbove)) {
    stream.clear();
    history.clear();
  }
  if (start) {
    Bytes preamble = find_preamble(payload);
    if (!preamble.empty()) scene.video_preamble_by_slot[slot] = std::move(preamble);
  }
  history.push_back(payload);
  if (history.size() > kVideoHistoryMax)
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kVideoHistoryMax));
  stream.insert(stream.end(), payload.begin(), payload.end());
  // E.g. 1,990,000 buffered plus a 20,000-byte payload makes 2,010,000, so all but the last
  // 1,500,000 bytes are erased.
  if (stream.size() > kVideoStreamMax)
    stream.erase(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(kVideoStreamKeep));
}

// Drops every per-slot stream entry, while textures_active and its meta keep the last payload.
void stop_video_stream(Scene& scene, int slot) {
  scene.video_texture_slots.erase(slot);
  scene.video_preamble_by_slot.erase(slot);
  scene.video_chunk_history_by_slot.erase(slot);
  scene.video_stream_by_slot.erase(slot);
  scene.video_decode_last_ms_by_slot.erase(slot);
  scene.video_decode_heavy_last_ms_by_slot.erase(slot);
  scene.video_http_decode_last_ms_by_slot.erase(slot);
  scene.video_seq_by_slot.erase(slot);
}

}  // namespace

// Video payloads have no progress record; all the work happens once the payload is whole.
void StreamParser::_video_chunk(int, int, ByteView) {}

// The slot is the low byte of flags. Stop is applied after the payload is kept, so a payload
// flagged both start and stop still becomes the active texture but leaves no stream state.
int StreamParser::_video_complete(int flags, const Bytes& payload) {
  const int slot = flags & 0xFF;
  const bool start = (flags & kVideoFlagStart) != 0;
  const bool stop = (flags & kVideoFlagStop) != 0;
  // Keeping the stream is best effort: the payload is acknowledged whatever happens here.
  try {
    scene.video_texture_slots.insert(slot);
    scene.video_seq_by_slot[slot] += 1;
    // Set before the stream bookkeeping, so the texture is updated even if keeping the stream
    // throws.
    scene.textures_active[slot] = share_bytes(payload);
    scene.textures_active_meta[slot] = {_short_digest(payload), _mime_from_image_bytes(payload)};
    keep_video_stream(scene, slot, payload, start);
    if (stop) stop_video_stream(scene, slot);
  } catch (const std::exception& e) {
    if (LOG_CMDS) dlogf("VIDEO: keeping slot {} stream failed: {}", slot, e.what());
  }
  if (LOG_CMDS) dlogf("SCENE: Received VIDEO/TEXTURE upload in slot {} (size={})", slot, payload.size());
  // Runs whatever the try block did, and the status is always ERROR_OK.
  renderer->mark_dirty();
  return ERROR_OK;
}

// The first chunk of section 0 resets the counters and picks the expected image size from flag bit
// 0x80. With scene.fail_ota set, one "ota_fail" event is queued once 30% of that size has arrived;
// e.g. for 262144 bytes this happens when the count reaches 78644. queue_event ignores _send_ack,
// so this also happens while acks are off.
void StreamParser::_ota_chunk(int op, int flags, int idx_field, ByteView chunk) {
  (void)op;
  const int section = flags & 0x7F;
  const int index = idx_field & 0x7FFF;
  if (index == 0 && section == 0) {
    _ota_bytes = 0;
    _ota_fail_sent = false;
    _ota_max = (flags & 0x80) ? kOtaLargeImage : kOtaSmallImage;
  }
  _ota_bytes += static_cast<long long>(chunk.size());
  if (!_ota_fail_sent && scene.fail_ota && _ota_max > 0 &&
      static_cast<double>(_ota_bytes) / static_cast<double>(_ota_max) >= kOtaFailFraction) {
    _ota_fail_sent = true;
    queue_event("ota_fail");
  }
}

// The image is not kept; the section's acknowledgement is all the phone waits for.
int StreamParser::_ota_complete(int, int, const Bytes&) { return ERROR_OK; }

void StreamParser::_handle_ota_start(int op, ByteView cmd) {
  const int proc = cmd[1];
  // cmd[2..5] is a little-endian size; the top byte is widened to uint32 first so a value of 0x80
  // or more is not shifted into int's sign bit.
  const long long total =
      static_cast<long long>(cmd[2] | (cmd[3] << 8) | (cmd[4] << 16) | (std::uint32_t{cmd[5]} << 24));
  if (LOG_CMDS && _log) dlogf("CMD OTA_START proc=0x{:02X} total_size={}", proc, total);
  queue_bin(make_in_status_ack(op, ERROR_OK, proc));
  // Setting _ota_max to 0 below turns the failure check off until a new first chunk sets the image
  // size again.
  if (proc == PROCESSOR_STM32) queue_event("ota_complete", {proc, total});
  _ota_bytes = 0;
  _ota_max = 0;
  _ota_fail_sent = false;
}

}  // namespace neskws
