/*
 * Turns the bytes of each phone message into commands: feed() appends them to buf and, under the
 * scene lock, drains every complete command from its front, leaving a partial one pending for the
 * next message. _drain_into finds each command's length, records it and dispatches it. Compressed
 * blocks are inflated onto draw_stream_buf, which is drained by a nested call using the same ack
 * and log settings. Fill packets pass through the family chunk hooks and the assembler, and a
 * completed payload gets a status acknowledgement. Replies collect in a deque until take_replies()
 * empties it. _send_ack and _log hold the current drain's settings and are restored when it ends.
 */
#include "parser/stream_parser.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include <fmt/format.h>

#include "common/debug.h"
#include "common/util.h"
#include "model/protocol.h"
#include "parser/command_recorder.h"

namespace neskws {
namespace {

// History is allowed to reach twice this length during a drain and is cut back to exactly this
// length when the drain ends.
constexpr std::size_t kOpHistory = 30;

// These opcodes carry chunks of a larger payload behind a fill header; the handshake is one of
// them.
bool is_fill_opcode(int op) {
  return op == OUT_OPCODE_HANDSHAKE || op == OUT_OPCODE_UPLOAD_CACHE || op == OUT_OPCODE_UPLOAD_VIDEO ||
         op == OUT_OPCODE_UPLOAD_OTA || op == OUT_OPCODE_UPLOAD_OTA_V2;
}

bool is_ota_upload(int op) { return op == OUT_OPCODE_UPLOAD_OTA || op == OUT_OPCODE_UPLOAD_OTA_V2; }

// Fixed command lengths; 0 marks opcodes whose length depends on their fields.
constexpr std::array<std::uint8_t, 41> kFixedLength = [] {
  std::array<std::uint8_t, 41> t{};
  t[OUT_OPCODE_SYSTEM_INFO] = 3;
  t[OUT_OPCODE_ENABLE_DEVICE] = 4;
  t[OUT_OPCODE_SET_SESSION_PARAM] = 18;
  t[OUT_OPCODE_OTA_START] = 6;
  t[OUT_OPCODE_OTA_START_V2] = 6;
  t[OUT_OPCODE_ADD_OBJECT] = 6;
  t[OUT_OPCODE_REMOVE_OBJECT] = 3;
  t[OUT_OPCODE_SET_OBJECT_COLOR] = 7;
  t[OUT_OPCODE_SET_OBJECT_XY] = 7;
  t[OUT_OPCODE_SET_OBJECT_PEN] = 6;
  t[OUT_OPCODE_SET_OBJECT_TEXTURE] = 13;
  t[OUT_OPCODE_SET_OBJECT_RECT] = 10;
  t[OUT_OPCODE_SET_OBJECT_RADIAL] = 11;
  t[OUT_OPCODE_SET_OBJECT_GRAD] = 12;
  t[OUT_OPCODE_SET_ANIMATOR] = 15;
  t[OUT_OPCODE_CACHE_ACTIVE] = 6;
  t[OUT_OPCODE_USER_TEXTURE] = 8;
  t[OUT_OPCODE_CAMERA_SNAP] = 15;
  return t;
}();

// Converts only as many bytes as max_digits needs, rounding up. If data is longer, the hex is cut
// to max_digits and "..." is added; e.g. 100 bytes with max_digits 128 give 64 bytes as 128 digits
// plus "...".
std::string hex_head(ByteView data, std::size_t max_digits) {
  std::string hex = to_hex(data, (max_digits + 1) / 2);
  if (data.size() * 2 > max_digits) {
    hex.resize(max_digits);
    hex += "...";
  }
  return hex;
}

}  // namespace

StreamParser::StreamParser(Scene& scene_, Renderer& renderer_) : scene(scene_), renderer(&renderer_) {}
StreamParser::~StreamParser() = default;

void StreamParser::queue_bin(Bytes packet) {
  // Binary replies are dropped while the current drain has acks off, as in replays; events are
  // always queued.
  if (!_send_ack) return;
  replies.push_back(Reply{Reply::Kind::Bin, std::move(packet), {}});
}

void StreamParser::queue_event(std::string name, std::vector<long long> args) {
  replies.push_back(Reply{Reply::Kind::Event, {}, ParserEvent{std::move(name), std::move(args)}});
}

// The swap empties the queue and hands over every reply in its original order.
std::deque<Reply> StreamParser::take_replies() {
  std::deque<Reply> out;
  out.swap(replies);
  return out;
}

void StreamParser::feed(ByteView data) {
  const double now = wall_time();
  ++_packet_count;
  if (LOG_RX) dlogf("PARSER FEED #{}: {} bytes", _packet_count, data.size());
  const std::size_t before = buf.size();
  // The anchor is taken only when nothing is pending, so a command continued from an earlier
  // message keeps the time of the message that began it.
  if (buf.empty()) _current_anchor_ts = now;
  buf.insert(buf.end(), data.begin(), data.end());
  _current_decode_ts = _current_anchor_ts;
  _current_pkt_id = _packet_count;
  {
    SceneLock guard(scene.lock);
    scene.last_cmd_time = now;
    // Declared before the drain, so its destructor runs after the erase, or after _drain_into's
    // own erase when a handler throws. An empty buffer then clears the anchor.
    struct PendingNote {
      StreamParser& p;
      ~PendingNote() {
        p.scene._dbg_pending_buf_len = static_cast<long long>(p.buf.size());
        if (p.buf.empty()) p._current_anchor_ts = 0.0;
      }
    } note{*this};
    // On a handler error the failing command is already dropped and the rest stays pending.
    const std::size_t consumed = _drain_into(buf, 0, true, true);
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
  // Runs after the scene lock is released and before the per-packet stats below are cleared, so it
  // sees this message's values.
  try {
    _check_packet_time_desyncs();
    if (LOG_ANIMATION_ISSUE) _log_animation_summary();
  } catch (...) {
    // Diagnostics never stop parsing.
  }
  _packet_zlib_stats = {};
  _packet_anomalies.clear();
  _current_packet_animators.clear();
  if (buf.size() > 10000 && LOG_CMDS)
    dlogf("⚠️ WARNING: Parser buffer growing large: {} -> {} bytes (fed {} bytes)", before, buf.size(), data.size());
}

// Takes storage by value and returns only the bytes left after the last complete command.
Bytes StreamParser::_drain(Bytes storage, bool send_ack, bool log) {
  const std::size_t consumed = _drain_into(storage, 0, send_ack, log);
  storage.erase(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(consumed));
  return storage;
}

// Drains storage from pos and returns the number of bytes consumed. A handler's error is
// passed on after its command has been consumed, so the parser stays usable.
std::size_t StreamParser::_drain_into(Bytes& storage, std::size_t start, bool send_ack, bool log) {
  // Playback and seeking only turn logging and recording off; acknowledgements follow send_ack.
  if (scene.playback_mode || scene.is_seeking) log = false;
  const bool saved_ack = _send_ack, saved_log = _log;
  _send_ack = send_ack;
  _log = log;
  // The destructor puts back the outer settings when a nested drain ends or a handler throws. It
  // reads the clock and trims the history only if at least one opcode was noted.
  struct Restore {
    StreamParser& p;
    bool ack, log;
    bool noted = false;
    ~Restore() {
      p._send_ack = ack;
      p._log = log;
      // One clock read per drain rather than per command: the clock is slow on some hosts.
      if (noted) {
        p.scene._dbg_last_op_ts = wall_time();
        auto& hist = p.scene._dbg_op_hist;
        if (hist.size() > kOpHistory) hist.erase(hist.begin(), hist.end() - kOpHistory);
      }
    }
  } restore{*this, saved_ack, saved_log};

  std::size_t pos = start;
  while (pos < storage.size()) {
    // Re-read the view each turn: nested drains may append to the same buffer.
    ByteView rest(storage.data() + pos, storage.size() - pos);
    const int op = rest[0];
    _note_op(op);
    restore.noted = true;
    // Unknown bytes are skipped up to the next byte that is a known opcode; parsing goes on from
    // there.
    if (!is_known_out_opcode(op)) {
      pos += _resync(rest);
      continue;
    }
    const auto length = _get_command_length(op, rest);
    // No length yet means the command is incomplete: the loop stops and its bytes stay pending.
    // The waiting line is logged only for chunk index 0 and every 128th index.
    if (!length) {
      if (LOG_CMDS && log && is_fill_opcode(op)) {
        if (auto header = _fill_header(op, rest); header) {
          const int idx = header->idx_field & 0x7FFF;
          if (idx == 0 || idx % 128 == 0)
            dlogf("UPLOAD_CACHE waiting: op=0x{:02X} slot={} type={} idx={} need={} have={}", op, header->flags & 0x7F,
                  cache_type_name((header->flags >> 8) & 0xFF), idx, header->header_len + header->chunk_len,
                  rest.size());
        }
      }
      break;
    }
    const ByteView cmd = rest.first(*length);
    // Recorded before dispatch, so a command is recorded even when its handler throws.
    if (log) _record(op, cmd);
    if (LOG_CMDS && log) dlogf("PARSER: processing op=0x{:02x}", op);
    // A compressed block nested in inflated output grows the buffer it lives in: copy it.
    const bool may_grow = op == OUT_OPCODE_ZLIB && &storage == &draw_stream_buf;
    Bytes owned;
    ByteView stable = cmd;
    // Appending to draw_stream_buf can reallocate it, which would leave cmd pointing at freed
    // memory; the copy keeps the compressed bytes valid.
    if (may_grow) {
      owned.assign(cmd.begin(), cmd.end());
      stable = owned;
    }
    // pos moves past the command before dispatch, so the catch below erases through the failing
    // command.
    pos += *length;
    try {
      _dispatch(op, stable);
    } catch (...) {
      // Drop the failing command and everything consumed before it, then report.
      storage.erase(storage.begin() + static_cast<std::ptrdiff_t>(start),
                    storage.begin() + static_cast<std::ptrdiff_t>(std::min(pos, storage.size())));
      // The throw skips the caller's erase, so only the range removed here is dropped; the
      // commands after it stay pending for the next feed.
      throw;
    }
  }
  return pos - start;
}

// Any exception from the debug bookkeeping is swallowed, so it never stops parsing. E.g. when the
// history reaches 60 entries, it is cut to the newest 30.
void StreamParser::_note_op(int op) {
  try {
    scene._dbg_last_op = op;
    ++scene._dbg_ops_processed;
    auto& hist = scene._dbg_op_hist;
    hist.push_back(op);
    // Trimmed in batches here and exactly when the drain ends, before anyone can read it.
    if (hist.size() >= 2 * kOpHistory) hist.erase(hist.begin(), hist.end() - kOpHistory);
  } catch (...) {
  }
}

void StreamParser::_record(int op, ByteView cmd) {
  try {
    // The recorder receives the decode timestamp, whether the command came from inflated output,
    // and the message number.
    if (auto recorder = get_logger())
      recorder->log_command(op, cmd, _current_decode_ts, _inside_zlib, _current_pkt_id);
  } catch (...) {
    // A failing recorder never stops parsing.
  }
}

// Scans offsets 1 to 127 for a byte that is a known opcode and skips up to it; e.g. a known opcode
// at offset 5 skips 5 bytes. If there is none, one byte is skipped and the next turn scans again.
std::size_t StreamParser::_resync(ByteView rest) {
  const int op = rest[0];
  if (_log)
    dlogf("❌❌❌ PARSER UNKNOWN/DROPPED op=0x{:02X} buf_len={} hex={}", op, rest.size(), hex_head(rest, 128));
  const std::size_t end = std::min<std::size_t>(rest.size(), 128);
  for (std::size_t k = 1; k < end; ++k) {
    if (is_known_out_opcode(rest[k])) {
      if (_log) dlogf("PARSER RESYNC skip={} next_op=0x{:02X}", k, rest[k]);
      return k;
    }
  }
  return 1;
}

int StreamParser::_preferred_fill_v2() const {
  // Firmware major versions above 34 prefer the 7-byte fill header.
  const int major = scene.report_fw_version[0];
  return major > 34 ? 1 : 0;
}

// Two layouts are possible. v1 is a 6-byte header with the flags byte at 1, index at 2 and chunk
// length at 4. v2 is a 7-byte header with 16-bit flags at 1, index at 3 and length at 5. The
// layout that fits wins, with the firmware's preference breaking ties; if neither fits, the
// smaller requirement is returned so the length check waits. E.g. 10 bytes where v1 needs 106 and
// v2 needs 10 give v2.
std::optional<StreamParser::FillHeader> StreamParser::_fill_header(int op, ByteView b) const {
  (void)op;
  if (b.size() < 6) return std::nullopt;
  const FillHeader v1{false, 6, b[1], _u16_le(b, 2), _u16_le(b, 4)};
  if (b.size() == 6) return v1;
  const FillHeader v2{true, 7, _u16_le(b, 1), _u16_le(b, 3), _u16_le(b, 5)};
  const std::size_t need1 = 6 + v1.chunk_len, need2 = 7 + v2.chunk_len;
  const bool have1 = b.size() >= need1, have2 = b.size() >= need2;
  const bool prefer_v2 = _preferred_fill_v2() != 0;
  if (have1 && !have2) return v1;
  if (have2 && !have1) return v2;
  if (have1 && have2) return prefer_v2 ? v2 : v1;
  if (need1 == need2) return prefer_v2 ? v2 : v1;
  return need1 < need2 ? v1 : v2;
}

// Form A has a count byte at 3 and needs 4 + 4×count bytes; form B has a 16-bit count at 4 and
// needs 6 + 4×count. If only one form fits, it is taken. If both fit, B is taken only when its end
// is the buffer's end or a known opcode and A's end is neither. E.g. b[3]=2 gives A a length of
// 12.
std::optional<std::size_t> StreamParser::_points_length(ByteView b) const {
  if (b.size() < 4) return std::nullopt;
  const std::size_t len_a = 4 + 4 * static_cast<std::size_t>(b[3]);
  std::optional<std::size_t> len_b;
  if (b.size() >= 6) len_b = 6 + 4 * static_cast<std::size_t>(_u16_le(b, 4));
  const bool fits_a = b.size() >= len_a;
  const bool fits_b = len_b && b.size() >= *len_b;
  if (fits_a && !fits_b) return len_a;
  if (fits_b && !fits_a) return len_b;
  if (!fits_a && !fits_b) return std::nullopt;
  auto plausible = [&](std::size_t len) { return len == b.size() || is_known_out_opcode(b[len]); };
  const bool pa = plausible(len_a), pb = plausible(*len_b);
  if (pb && !pa) return len_b;
  return len_a;
}

std::optional<std::size_t> StreamParser::_get_command_length(int op, ByteView b) const {
  std::size_t need = 0;
  if (op >= 0 && op < static_cast<int>(kFixedLength.size()) && kFixedLength[op] != 0) {
    need = kFixedLength[op];
  } else {
    switch (op) {
      case OUT_OPCODE_SET_OBJECT_POINTS:
        return _points_length(b);
      case OUT_OPCODE_SET_OBJECT_TEXT:
        if (b.size() < 7) return std::nullopt;
        need = 7 + static_cast<std::size_t>(b[6]);
        break;
      case OUT_OPCODE_SET_GEOMETRY:
        if (b.size() < 7) return std::nullopt;
        need = 7 + static_cast<std::size_t>(_u16_le(b, 5));
        break;
      case OUT_OPCODE_SET_OBJECT_MATRIX: {
        if (b.size() < 6) return std::nullopt;
        // Each set mask bit means one 4-byte element follows. The mask keeps 9 bits, or 16 when
        // b[3] has the 4x4 flag; e.g. mask 0x0007 gives 6 + 12 = 18 bytes.
        const unsigned mask = _u16_le(b, 4) & ((b[3] & MAT_FLAG_4x4) ? 0xFFFFu : 0x1FFu);
        need = 6 + 4 * static_cast<std::size_t>(std::popcount(mask));
        break;
      }
      case OUT_OPCODE_SET_OBJECT_VEC:
        if (b.size() < 4) return std::nullopt;
        need = b[3] == 2 ? 24 : 16;
        break;
      case OUT_OPCODE_ZLIB:
        if (b.size() < 4) return std::nullopt;
        // The low 14 bits of the 16-bit field give the compressed size, and bit 15 is the reset
        // flag read in _handle_zlib; e.g. 0x8010 gives 4 + 16 = 20 bytes.
        need = 4 + static_cast<std::size_t>(_u16_le(b, 2) & 0x3FFF);
        break;
      default:
        if (is_fill_opcode(op)) {
          auto header = _fill_header(op, b);
          if (!header) return std::nullopt;
          need = header->header_len + header->chunk_len;
          break;
        }
        throw std::logic_error(fmt::format("no length rule for opcode 0x{:02X}", op));
    }
  }
  // Fixed and computed lengths are checked against the pending bytes here; the points rule returns
  // early with its own check.
  if (b.size() < need) return std::nullopt;
  return need;
}

// Opcodes with their own handlers come first, then fill opcodes; every other known opcode goes to
// the draw command handler.
void StreamParser::_dispatch(int op, ByteView cmd) {
  switch (op) {
    case OUT_OPCODE_ZLIB:
      _handle_zlib(cmd);
      return;
    case OUT_OPCODE_CACHE_ACTIVE:
      _handle_cache_active(cmd);
      return;
    case OUT_OPCODE_OTA_START:
    case OUT_OPCODE_OTA_START_V2:
      _handle_ota_start(op, cmd);
      return;
    case OUT_OPCODE_SYSTEM_INFO:
    case OUT_OPCODE_ENABLE_DEVICE:
    case OUT_OPCODE_SET_SESSION_PARAM:
    case OUT_OPCODE_CAMERA_SNAP:
      _handle_system_command(op, cmd);
      return;
    default:
      break;
  }
  if (is_fill_opcode(op)) {
    // The header form is chosen anew on the complete command, exactly as its length was.
    auto header = _fill_header(op, cmd);
    _handle_fill(op, *header, cmd);
    return;
  }
  _handle_draw_command(op, cmd);
}

// The chunk hook runs before the assembler push, which returns the payload only once it is
// complete. A non-OTA payload under 4 bytes gets ERROR_BAD_PARAM without reaching its family. OTA
// acks carry the section (the low 7 bits of flags); others carry the full flags.
void StreamParser::_handle_fill(int op, const FillHeader& header, ByteView cmd) {
  const ByteView chunk = cmd.subspan(header.header_len, header.chunk_len);
  _on_fill_chunk(op, header.flags, header.idx_field, chunk);
  auto payload = fill.push(op, header.flags, header.idx_field, chunk);
  if (LOG_CMDS && _log && !scene.is_seeking) {
    std::string info;
    if (op == OUT_OPCODE_UPLOAD_CACHE)
      info = fmt::format(" (CACHE slot={} type={})", header.flags & 0x7F, cache_type_name((header.flags >> 8) & 0xFF));
    else if (op == OUT_OPCODE_UPLOAD_VIDEO)
      info = fmt::format(" (VIDEO slot={})", header.flags & 0xFF);
    std::string line = fmt::format("DRAW: FILLPKT{} opcode=0x{:02X} idx=0x{:04X} size={} {} (chunk_len={})", info, op,
                                   header.idx_field, chunk.size(), payload ? "DONE" : "PARTIAL", chunk.size());
    if (payload) line += fmt::format(" CRC=0x{:08X}", _extract_crc(*payload));
    _dlog(line);
  }
  // Incomplete payloads queue no acknowledgement.
  if (!payload) return;
  int status = ERROR_OK;
  if (!is_ota_upload(op) && payload->size() < 4) {
    status = ERROR_BAD_PARAM;
    if (LOG_CMDS)
      dlogf("ERROR: Payload too small (len={}) for op=0x{:02X} flags=0x{:04X} - sending NACK", payload->size(), op,
            header.flags);
  } else {
    status = _on_fill_complete(op, header.flags, *payload);
  }
  const int misc = is_ota_upload(op) ? (header.flags & 0x7F) : header.flags;
  queue_bin(make_in_status_ack(op, status, misc));
  // Runs whatever the status was, including a too-small payload.
  _after_fill_ack(op, header.flags, *payload);
}

// The index byte is echoed in the acknowledgement. A reset starts a new inflate stream and clears
// the animators. With no stream yet, for example after corruption, a new stream is started but the
// animators are kept.
void StreamParser::_handle_zlib(ByteView cmd) {
  const int index = cmd[1];
  const int size_field = _u16_le(cmd, 2);
  const bool reset = (size_field & 0x8000) != 0;
  const ByteView compressed = cmd.subspan(4);
  if (reset || !z_state) {
    z_state = std::make_unique<Inflater>();
    if (reset) scene.animators.clear();
  }
  int status = ERROR_OK;
  std::string error;
  // Inflate straight onto the inflated bytes still pending (no copy per block); a failed
  // block takes back what it appended.
  const std::size_t base = draw_stream_buf.size();
  Inflater::Result result;
  try {
    // At most kMaxInflatedPerBlock bytes are appended per block; anything beyond that is inflated
    // and dropped.
    result = z_state->inflate(compressed, draw_stream_buf, kMaxInflatedPerBlock, error);
  } catch (...) {
    draw_stream_buf.resize(base);
    throw;
  }
  switch (result) {
    case Inflater::Result::Ok:
      break;
    case Inflater::Result::Corrupt:
      _dlog(fmt::format("❌ ZLIB CORRUPTION detected index={} reset={}: {}", index, reset ? "True" : "False", error));
      _dlog(fmt::format("   Payload Hex (first 32B): {}...", to_hex(compressed, 32)));
      // Dropping the stream makes the next block start a fresh one; a Failed result keeps the
      // current stream.
      z_state.reset();
      draw_stream_buf.resize(base);
      status = ERROR_DECODE_ERROR;
      break;
    case Inflater::Result::Failed:
      if (LOG_CMDS) dlogf("ZLIB decompress failed index={} reset={}: {}", index, reset ? 1 : 0, error);
      draw_stream_buf.resize(base);
      status = ERROR_DECODE_ERROR;
      break;
  }
  // Failed blocks were resized back to base, so they produce nothing and skip the parse.
  const std::size_t produced = draw_stream_buf.size() - base;
  if (produced > 0) {
    // Zeroed before the parse so the stats below add only this block's animator count.
    _zlib_block_animator_count = 0;
    const bool was_inside = _inside_zlib;
    _inside_zlib = true;
    struct Restore {
      bool& flag;
      bool value;
      ~Restore() { flag = value; }
    } restore{_inside_zlib, was_inside};
    // Inner commands are recorded as inside zlib and queue their replies before this block's
    // acknowledgement below.
    _parse_draw_stream({});  // the output is already in place
    _packet_zlib_stats.blocks += 1;
    _packet_zlib_stats.comp += static_cast<long long>(compressed.size());
    _packet_zlib_stats.infl += static_cast<long long>(produced);
    _packet_zlib_stats.animators += _zlib_block_animator_count;
  }
  queue_bin(make_in_status_ack(OUT_OPCODE_ZLIB, status, index));
}

// Only the outermost call drains. Bytes of an incomplete command stay in draw_stream_buf and join
// the next block's output.
void StreamParser::_parse_draw_stream(ByteView data) {
  draw_stream_buf.insert(draw_stream_buf.end(), data.begin(), data.end());
  // A block nested inside inflated output only appends; the outer drain picks it up.
  if (_draining_draw_stream) return;
  _draining_draw_stream = true;
  struct Restore {
    bool& flag;
    ~Restore() { flag = false; }
  } restore{_draining_draw_stream};
  // Uses the current drain's ack and log settings, so replayed streams stay silent.
  const std::size_t consumed = _drain_into(draw_stream_buf, 0, _send_ack, _log);
  draw_stream_buf.erase(draw_stream_buf.begin(), draw_stream_buf.begin() + static_cast<std::ptrdiff_t>(consumed));
}

// Replays bytes with acknowledgements and recording off; `what` names the call in the log.
bool StreamParser::_replay(ByteView data, const char* what) {
  try {
    Bytes temp(data.begin(), data.end());
    (void)_drain(std::move(temp), false, false);
    _bound_replies();
    return true;
  } catch (const std::exception& e) {
    if (LOG_CMDS) dlogf("REPLAY ERR: Failed to replay {} {}...: {}", what, to_hex(data, 20), e.what());
    return false;
  }
}

// Bad hex returns false before any command is replayed.
bool StreamParser::_replay_hex(std::string_view hex, const char* what) {
  Bytes data;
  try {
    data = from_hex(hex);
  } catch (const std::exception& e) {
    if (LOG_CMDS) dlogf("REPLAY ERR: Failed to replay {} {}...: {}", what, hex.substr(0, 20), e.what());
    return false;
  }
  return _replay(data, what);
}

bool StreamParser::replay_command(ByteView data) { return _replay(data, "command"); }
bool StreamParser::replay_command(std::string_view hex) { return _replay_hex(hex, "command"); }
bool StreamParser::replay_feed(ByteView data) { return _replay(data, "feed"); }
bool StreamParser::replay_feed(std::string_view hex) { return _replay_hex(hex, "feed"); }

// Nobody empties a replay parser's queue, so keep only its newest entries.
void StreamParser::_bound_replies() {
  while (replies.size() > kReplayReplyLimit) replies.pop_front();
}

}  // namespace neskws
