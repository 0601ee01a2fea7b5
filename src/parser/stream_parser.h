#pragma once
// Turns the phone's command stream, cut into messages at arbitrary points, into commands:
// finds each command's length, hands complete commands to their handlers, inflates
// compressed blocks, joins chunked payloads, records every command, and queues the replies
// and requests that the phone session acts on after each message.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/bytes.h"
#include "model/renderer_iface.h"
#include "model/scene.h"
#include "parser/fill_assembler.h"
#include "parser/inflater.h"

namespace neskws {

// A request to the phone session: its name ("enable_device", "brightness", "session_params",
// "snapshot", "ota_complete", "ota_fail") and integer fields.
struct ParserEvent {
  std::string name;
  std::vector<long long> args;
};

// ("bin", packet) to send unchanged, or ("event", request).
struct Reply {
  enum class Kind { Bin, Event };
  Kind kind;
  Bytes packet;
  ParserEvent event;
};

struct CamParams {
  int width = 640, height = 480, quality = 50;
};

struct ZlibStats {
  long long blocks = 0, comp = 0, infl = 0, animators = 0;
};

struct AnimationAnomaly {
  std::string kind;  // "time_desync", "redundant", "duplicate"
  std::string key;   // group key
  std::string message;
  std::vector<std::uint16_t> objects;
  std::map<std::uint16_t, std::string> annotations;
};

class StreamParser {
 public:
  StreamParser(Scene& scene, Renderer& renderer);
  ~StreamParser();

  // Hands the parser the bytes of one message from the phone.
  void feed(ByteView data);
  // Replays recorded commands with acknowledgements and recording off; the caller holds the
  // scene lock. Bytes of an incomplete command at the end are dropped.
  bool replay_command(ByteView data);
  bool replay_command(std::string_view hex);
  bool replay_feed(ByteView data);
  bool replay_feed(std::string_view hex);

  // Handles every complete command at the front of buf and returns the bytes left over.
  Bytes _drain(Bytes buf, bool send_ack = true, bool log = true);
  // Length of the command at the front of buf; absent while too few bytes are pending to
  // tell or to hold it whole. op must be a known opcode.
  std::optional<std::size_t> _get_command_length(int op, ByteView buf) const;
  void _parse_draw_stream(ByteView data);
  void _check_packet_time_desyncs();

  // Takes every queued reply, oldest first.
  std::deque<Reply> take_replies();
  void queue_bin(Bytes packet);
  void queue_event(std::string name, std::vector<long long> args = {});

  Scene& scene;
  Renderer* renderer;
  Bytes buf;
  std::unique_ptr<Inflater> z_state;
  Bytes draw_stream_buf;
  FillPktAssembler fill;
  std::deque<Reply> replies;
  std::map<int, CamParams> last_cam_params{{38, CamParams{}}};
  long long _packet_count = 0;
  double _current_anchor_ts = 0.0;
  double _current_decode_ts = 0.0;
  long long _current_pkt_id = 0;
  bool _inside_zlib = false;
  long long _zlib_block_animator_count = 0;
  ZlibStats _packet_zlib_stats;
  std::vector<AnimationAnomaly> _packet_anomalies;
  std::vector<std::uint16_t> _current_packet_animators;  // animator ids
  long long _ota_bytes = 0, _ota_max = 0;
  bool _ota_fail_sent = false;

  // True while the current drain queues reply packets / records and logs commands.
  bool _send_ack = true;
  bool _log = true;

  static constexpr std::size_t kMaxInflatedPerBlock = 32u * 1024 * 1024;
  static constexpr std::size_t kReplayReplyLimit = 4096;

 private:
  struct FillHeader {
    bool v2;
    std::size_t header_len;
    int flags;
    int idx_field;
    std::size_t chunk_len;
  };
  std::size_t _drain_into(Bytes& storage, std::size_t pos, bool send_ack, bool log);
  std::optional<FillHeader> _fill_header(int op, ByteView buf) const;
  int _preferred_fill_v2() const;
  std::optional<std::size_t> _points_length(ByteView buf) const;
  void _note_op(int op);
  void _record(int op, ByteView cmd);
  std::size_t _resync(ByteView buf);
  void _dispatch(int op, ByteView cmd);
  void _handle_fill(int op, const FillHeader& header, ByteView cmd);
  void _handle_zlib(ByteView cmd);
  void _log_animation_summary();
  void _bound_replies();
  bool _replay(ByteView data, const char* what);
  bool _replay_hex(std::string_view hex, const char* what);

  // Command families; each receives exactly one complete command.
  void _handle_system_command(int op, ByteView cmd);                  // SYSTEM_INFO, ENABLE_DEVICE, ...
  void _handle_draw_command(int op, ByteView cmd);                    // object and animator commands
  void _handle_cache_active(ByteView cmd);                            // CACHE_ACTIVE
  void _handle_ota_start(int op, ByteView cmd);                       // OTA_START, OTA_START_V2
  // Per-chunk bookkeeping of a fill packet, before the chunk joins its payload.
  void _on_fill_chunk(int op, int flags, int idx_field, ByteView chunk);
  // Completion of a whole payload; returns the status for the acknowledgement.
  int _on_fill_complete(int op, int flags, const Bytes& payload);
  // Runs after a completed payload's acknowledgement was queued (the handshake's cache report).
  void _after_fill_ack(int op, int flags, const Bytes& payload);

  // Cache uploads and the handshake.
  void _cache_upload_chunk(int flags, int idx_field, ByteView chunk);
  int _cache_payload_complete(int op, int flags, const Bytes& payload);
  void _handshake_report(const Bytes& payload);
  // Video streams and firmware updates.
  void _video_chunk(int flags, int idx_field, ByteView chunk);
  int _video_complete(int flags, const Bytes& payload);
  void _ota_chunk(int op, int flags, int idx_field, ByteView chunk);
  int _ota_complete(int op, int flags, const Bytes& payload);

  bool _draining_draw_stream = false;
};

}  // namespace neskws
