// Video payloads into texture slots, and firmware uploads with their simulated outcomes.
#include <gtest/gtest.h>

#include "common/util.h"
#include "model/protocol.h"
#include "parser_fixture.h"

using namespace neskws;
using namespace neskws::testing;

namespace {

// One fill packet with the 16-bit flags header.
Bytes fill_v2(int op, int flags, int idx_field, const Bytes& chunk) {
  // The header is 7 bytes: opcode, then flags, index field and chunk length, each 16-bit
  // little-endian. A 300-byte chunk has length bytes 0x2C, 0x01, and lengths above 65535 would
  // lose their high bits.
  const std::size_t n = chunk.size();
  Bytes out{static_cast<std::uint8_t>(op),
            static_cast<std::uint8_t>(flags & 0xFF),
            static_cast<std::uint8_t>(flags >> 8),
            static_cast<std::uint8_t>(idx_field & 0xFF),
            static_cast<std::uint8_t>(idx_field >> 8),
            static_cast<std::uint8_t>(n & 0xFF),
            static_cast<std::uint8_t>(n >> 8)};
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// Builds the expected acknowledgement with make_in_status_ack, so tests compare whole packets
// rather than single fields.
Bytes ack(int op, int status, int misc) { return make_in_status_ack(op, status, misc); }

// Distinct fill values let tests tell payloads apart inside the accumulated stream.
Bytes filler(std::size_t n, std::uint8_t value = 0x55) { return Bytes(n, value); }

// A stream's first payload: sequence header, `header_len` header bytes in all, then a picture.
Bytes video_start_payload(std::size_t header_len, std::size_t total) {
  // The four start-code bytes are padded with 0x11 to header_len, the four picture-code bytes
  // follow, and 0x22 pads to total. With (20, 300), bytes 0..19 are header, 20..23 the picture
  // code and 24..299 filler. header_len must be at least 4 and total at least header_len + 4,
  // otherwise resize cuts the codes off.
  Bytes b{0x00, 0x00, 0x01, 0xB3};
  b.resize(header_len, 0x11);
  const Bytes pic{0x00, 0x00, 0x01, 0x00};
  b.insert(b.end(), pic.begin(), pic.end());
  b.resize(total, 0x22);
  return b;
}

Bytes sequence_header_payload(std::size_t n) {
  // Has no picture code, so the preamble rules fall back to a byte count instead of the picture's
  // offset.
  Bytes b{0x00, 0x00, 0x01, 0xB3};
  b.resize(n, 0x33);
  return b;
}

// Splits the replies of one feed into binary packets and events, each in arrival order.
struct Fed {
  std::vector<Bytes> bins;
  std::vector<ParserEvent> events;
};

Fed feed(ParserFixture& f, const Bytes& cmd) {
  f.feed(cmd);
  Fed out;
  for (auto& r : f.parser.take_replies()) {
    if (r.kind == Reply::Kind::Bin)
      out.bins.push_back(r.packet);
    else
      out.events.push_back(r.event);
  }
  return out;
}

// Sends a payload to UPLOAD_VIDEO in chunks of at most 60000 bytes (lengths are 16-bit).
Fed send_video(ParserFixture& f, int flags, const Bytes& payload) {
  constexpr std::size_t kChunk = 60000;
  Fed all;
  // idx counts chunks, and bit 15 of the index field marks the final one. A 130000-byte payload
  // goes as 60000, 60000 and 10000 with index fields 0, 1 and 0x8002. An empty payload still sends
  // one empty chunk, since end equals size at once.
  for (std::size_t pos = 0, idx = 0;; pos += kChunk, ++idx) {
    const std::size_t end = std::min(payload.size(), pos + kChunk);
    const bool last = end == payload.size();
    const Bytes chunk(payload.begin() + static_cast<std::ptrdiff_t>(pos), payload.begin() + static_cast<std::ptrdiff_t>(end));
    Fed r = feed(f, fill_v2(OUT_OPCODE_UPLOAD_VIDEO, flags, static_cast<int>(idx) | (last ? 0x8000 : 0), chunk));
    all.bins.insert(all.bins.end(), r.bins.begin(), r.bins.end());
    all.events.insert(all.events.end(), r.events.begin(), r.events.end());
    if (last) return all;
  }
}

}  // namespace

TEST(VideoUpload, StartPayloadResetsStreamStoresPreambleAndTexture) {
  ParserFixture f;
  f.scene.video_stream_by_slot[3] = filler(1000);
  f.scene.video_chunk_history_by_slot[3] = {filler(10), filler(20)};
  const Bytes payload = video_start_payload(20, 300);

  // The 300 bytes fit in one chunk, and the acknowledgement echoes the flags 0x8003 as its misc
  // value.
  const Fed r = send_video(f, 0x8003, payload);

  // Flags 0x8003 carry the start bit, so the 1000 buffered bytes and two history entries seeded on
  // slot 3 are replaced rather than extended.
  EXPECT_EQ(r.bins, std::vector<Bytes>{ack(OUT_OPCODE_UPLOAD_VIDEO, ERROR_OK, 0x8003)});
  EXPECT_TRUE(f.scene.video_texture_slots.contains(3));
  EXPECT_EQ(f.scene.video_seq_by_slot.at(3), 1);
  EXPECT_EQ(f.scene.video_stream_by_slot.at(3), payload);
  EXPECT_EQ(f.scene.video_chunk_history_by_slot.at(3), std::vector<Bytes>{payload});
  // The preamble is everything before the picture code, here bytes 0..19.
  EXPECT_EQ(f.scene.video_preamble_by_slot.at(3), Bytes(payload.begin(), payload.begin() + 20));
  ASSERT_TRUE(f.scene.textures_active.contains(3));
  EXPECT_EQ(*f.scene.textures_active.at(3), payload);
  // The texture's metadata pairs a short digest of the payload with a generic binary content type.
  EXPECT_EQ(f.scene.textures_active_meta.at(3).first, _short_digest(payload));
  EXPECT_EQ(f.scene.textures_active_meta.at(3).second, "application/octet-stream");

  // Later payloads append and count.
  const Bytes next = filler(50, 0x44);
  // Without the start bit the payload is appended: 300 + 50 = 350 bytes and a sequence of 2. The
  // texture holds only the newest payload.
  send_video(f, 0x0003, next);
  EXPECT_EQ(f.scene.video_seq_by_slot.at(3), 2);
  EXPECT_EQ(f.scene.video_stream_by_slot.at(3).size(), 350u);
  EXPECT_EQ(f.scene.video_chunk_history_by_slot.at(3).size(), 2u);
  EXPECT_EQ(*f.scene.textures_active.at(3), next);
}

TEST(VideoUpload, PreambleRules) {
  struct Case {
    const char* name;
    Bytes payload;
    Bytes expected;  // empty: the previous preamble stays
  };
  // seq600 is longer than 512 bytes and so is cut, while seq100 is shorter and is kept whole.
  const Bytes seq600 = sequence_header_payload(600);
  const Bytes seq100 = sequence_header_payload(100);
  const Bytes start40 = video_start_payload(40, 200);
  const Bytes picture_first{0x00, 0x00, 0x01, 0x00, 0x09, 0x09, 0x09, 0x09};
  const Case cases[] = {
      {"headers before the first picture", start40, Bytes(start40.begin(), start40.begin() + 40)},
      {"sequence header, no picture: first 512 bytes", seq600, Bytes(seq600.begin(), seq600.begin() + 512)},
      {"short sequence header, no picture: all of it", seq100, seq100},
      {"picture at offset 0 and no sequence header: none", picture_first, {}},
      {"plain data: none", filler(64), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParserFixture f;
    // Each case starts with a two-byte preamble on slot 5, so an empty expectation shows that the
    // rule found nothing and kept the old one.
    const Bytes old_preamble{0xAA, 0xBB};
    f.scene.video_preamble_by_slot[5] = old_preamble;
    send_video(f, 0x8005, c.payload);
    EXPECT_EQ(f.scene.video_preamble_by_slot.at(5), c.expected.empty() ? old_preamble : c.expected);
  }
}

TEST(VideoUpload, SequenceHeaderWithoutStartFlagRestartsOnlyLongStreams) {
  struct Case {
    std::size_t buffered;
    bool restarts;
  };
  // With no start bit, a sequence header restarts the stream only past some amount of buffered
  // data. 70000 bytes restart, while 60000 bytes and exactly 65536 bytes still append.
  for (const Case c : {Case{70000, true}, Case{60000, false}, Case{65536, false}}) {
    SCOPED_TRACE(c.buffered);
    ParserFixture f;
    f.scene.video_stream_by_slot[2] = filler(c.buffered);
    // History is seeded with one entry, so an appended payload leaves two and a restart leaves
    // one.
    f.scene.video_chunk_history_by_slot[2] = {filler(c.buffered)};
    const Bytes payload = sequence_header_payload(100);
    const Fed r = send_video(f, 0x0002, payload);
    EXPECT_EQ(r.bins, std::vector<Bytes>{ack(OUT_OPCODE_UPLOAD_VIDEO, ERROR_OK, 0x0002)});
    const auto& stream = f.scene.video_stream_by_slot.at(2);
    const auto& history = f.scene.video_chunk_history_by_slot.at(2);
    if (c.restarts) {
      EXPECT_EQ(stream, payload);
      EXPECT_EQ(history.size(), 1u);
    } else {
      EXPECT_EQ(stream.size(), c.buffered + payload.size());
      EXPECT_EQ(Bytes(stream.end() - 100, stream.end()), payload);
      EXPECT_EQ(history.size(), 2u);
    }
    // Without the start flag the preamble is not looked for.
    EXPECT_FALSE(f.scene.video_preamble_by_slot.contains(2));
  }
}

TEST(VideoUpload, StreamAndHistoryAreBounded) {
  ParserFixture f;
  send_video(f, 0x8001, video_start_payload(16, 1000));
  // 20 payloads of 100000 bytes pass the 2000000 bound on the last one.
  Bytes last;
  for (int i = 0; i < 20; ++i) {
    last = filler(100000, static_cast<std::uint8_t>(i));
    send_video(f, 0x0001, last);
  }
  const auto& stream = f.scene.video_stream_by_slot.at(1);
  EXPECT_EQ(stream.size(), 1500000u);
  EXPECT_EQ(Bytes(stream.end() - 100000, stream.end()), last);
  const auto& history = f.scene.video_chunk_history_by_slot.at(1);
  ASSERT_EQ(history.size(), 21u);  // the start payload and 20 more, fewer than 24
  // Four more entries make 25, above the cap of 24, so the start payload is dropped and filler 0
  // becomes the oldest. The sequence still counts all 25 payloads.
  for (int i = 0; i < 4; ++i) send_video(f, 0x0001, filler(10, 0xEE));
  ASSERT_EQ(f.scene.video_chunk_history_by_slot.at(1).size(), 24u);
  EXPECT_EQ(f.scene.video_chunk_history_by_slot.at(1).front(), filler(100000, 0));  // oldest first
  EXPECT_EQ(f.scene.video_seq_by_slot.at(1), 25);
}

TEST(VideoUpload, StopPayloadEndsTheStreamButKeepsTextureAndLastFrame) {
  ParserFixture f;
  send_video(f, 0x8003, video_start_payload(20, 300));
  send_video(f, 0x0003, filler(40));
  // The decoded frame and timings are seeded directly so the test can see which of them the stop
  // payload removes.
  f.scene.video_decoded_png_by_slot[3] = share_bytes(Bytes{1, 2, 3});
  f.scene.video_http_decode_last_ms_by_slot[3] = 12.0;
  f.scene.video_decode_last_ms_by_slot[3] = 12.0;
  f.scene.video_decode_heavy_last_ms_by_slot[3] = 12.0;

  const Bytes last = filler(30, 0x77);
  // Flags 0x4003 carry the stop bit. The payload still becomes the texture, but every per-slot
  // stream field, including the timings, is erased, and the decoded frame stays.
  const Fed r = send_video(f, 0x4003, last);

  EXPECT_EQ(r.bins, std::vector<Bytes>{ack(OUT_OPCODE_UPLOAD_VIDEO, ERROR_OK, 0x4003)});
  EXPECT_FALSE(f.scene.video_texture_slots.contains(3));
  EXPECT_FALSE(f.scene.video_stream_by_slot.contains(3));
  EXPECT_FALSE(f.scene.video_chunk_history_by_slot.contains(3));
  EXPECT_FALSE(f.scene.video_preamble_by_slot.contains(3));
  EXPECT_FALSE(f.scene.video_seq_by_slot.contains(3));
  EXPECT_FALSE(f.scene.video_http_decode_last_ms_by_slot.contains(3));
  EXPECT_FALSE(f.scene.video_decode_last_ms_by_slot.contains(3));
  EXPECT_FALSE(f.scene.video_decode_heavy_last_ms_by_slot.contains(3));
  ASSERT_TRUE(f.scene.textures_active.contains(3));
  EXPECT_EQ(*f.scene.textures_active.at(3), last);
  EXPECT_EQ(f.scene.textures_active_meta.at(3).first, _short_digest(last));
  EXPECT_EQ(*f.scene.video_decoded_png_by_slot.at(3), (Bytes{1, 2, 3}));
}

TEST(VideoUpload, ShortPayloadIsRefusedAndChangesNothing) {
  ParserFixture f;
  // A 3-byte payload is too short to hold a four-byte start code. It is refused with
  // ERROR_BAD_PARAM, and no slot or texture is created.
  const Fed r = send_video(f, 0x8004, Bytes{0, 0, 1});
  EXPECT_EQ(r.bins, std::vector<Bytes>{ack(OUT_OPCODE_UPLOAD_VIDEO, ERROR_BAD_PARAM, 0x8004)});
  EXPECT_TRUE(f.scene.video_texture_slots.empty());
  EXPECT_FALSE(f.scene.textures_active.contains(4));
}

TEST(VideoUpload, ChunkedPayloadAndEightBitHeader) {
  ParserFixture f;
  const Bytes payload = video_start_payload(12, 90);
  // Three chunks: only the last one is answered, and the stream gets the whole payload once.
  EXPECT_TRUE(feed(f, fill_v2(OUT_OPCODE_UPLOAD_VIDEO, 0x8006, 0, Bytes(payload.begin(), payload.begin() + 30))).bins.empty());
  EXPECT_TRUE(feed(f, fill_v2(OUT_OPCODE_UPLOAD_VIDEO, 0x8006, 1, Bytes(payload.begin() + 30, payload.begin() + 60))).bins.empty());
  // Index field 0x8002 is chunk 2 with the last bit. Only it is acknowledged, and the three chunks
  // join into the 90-byte payload, counted as one sequence step.
  const Fed r = feed(f, fill_v2(OUT_OPCODE_UPLOAD_VIDEO, 0x8006, 0x8002, Bytes(payload.begin() + 60, payload.end())));
  EXPECT_EQ(r.bins.size(), 1u);
  EXPECT_EQ(f.scene.video_stream_by_slot.at(6), payload);
  EXPECT_EQ(f.scene.video_seq_by_slot.at(6), 1);

  // Firmware 34 and older use the 8-bit flags header: the slot only, no video flags.
  ParserFixture old;
  // Version 34 selects the old header: opcode, slot byte, index 0x8000 as little-endian bytes 00
  // 80, then the length. With no start bit the 8 bytes join the 100 buffered to make 108, and the
  // acknowledgement's misc value is the slot, 9.
  old.scene.report_fw_version[0] = 34;
  old.scene.video_stream_by_slot[9] = filler(100);
  const Bytes data = filler(8, 0x01);
  Bytes cmd{OUT_OPCODE_UPLOAD_VIDEO, 9, 0x00, 0x80, static_cast<std::uint8_t>(data.size()), 0x00};
  cmd.insert(cmd.end(), data.begin(), data.end());
  const Fed r1 = feed(old, cmd);
  EXPECT_EQ(r1.bins, std::vector<Bytes>{ack(OUT_OPCODE_UPLOAD_VIDEO, ERROR_OK, 9)});
  EXPECT_EQ(old.scene.video_stream_by_slot.at(9).size(), 108u);  // appended: no start flag
  EXPECT_TRUE(old.scene.video_texture_slots.contains(9));
}

namespace {

// Sends `sizes` as chunks 0, 1, ... of section 0; returns for each chunk whether it queued "ota_fail".
std::vector<bool> ota_section(ParserFixture& f, int op, int flags, const std::vector<std::size_t>& sizes) {
  // Every chunk is fed separately, the last with bit 15 set. The result records whether any event
  // of that chunk was ota_fail.
  std::vector<bool> failed;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const int idx = static_cast<int>(i) | (i + 1 == sizes.size() ? 0x8000 : 0);
    const Fed r = feed(f, fill_v2(op, flags, idx, filler(sizes[i])));
    bool fail = false;
    for (const auto& e : r.events) fail = fail || e.name == "ota_fail";
    failed.push_back(fail);
  }
  return failed;
}

}  // namespace

TEST(FirmwareUpload, SimulatedFailureAtThirtyPercentOnce) {
  struct Case {
    const char* name;
    int op;
    int flags;
    std::vector<std::size_t> sizes;
    int fail_at;  // index of the chunk that queues the failure, -1 for none
  };
  // Small image: 0.3 x 262144 = 78643.2, so 78644 bytes are the first to reach it.
  const Case cases[] = {
      {"small image, exact threshold", OUT_OPCODE_UPLOAD_OTA, 0x00, {40000, 38643, 1, 20000, 20000}, 2},
      {"small image, V2 opcode", OUT_OPCODE_UPLOAD_OTA_V2, 0x00, {60000, 18644, 1000}, 1},
      {"large image needs 157287 bytes", OUT_OPCODE_UPLOAD_OTA, 0x80, {60000, 60000, 37286, 1, 1000}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParserFixture f;
    f.scene.fail_ota = true;
    const auto failed = ota_section(f, c.op, c.flags, c.sizes);
    for (std::size_t i = 0; i < failed.size(); ++i) EXPECT_EQ(failed[i], static_cast<int>(i) == c.fail_at) << i;
    // Later sections of the same update never fail again.
    const auto later = ota_section(f, c.op, c.flags | 1, {60000, 60000, 60000});
    EXPECT_EQ(later, (std::vector<bool>{false, false, false}));
    // A new update (chunk 0 of section 0) can fail again.
    const bool large = (c.flags & 0x80) != 0;
    // Chunk 0 of section 0 starts the count again. The totals 60000, 120000 and 180000 pass 78644
    // at chunk 1 for the small image and 157287 at chunk 2 for the large one.
    EXPECT_EQ(ota_section(f, c.op, c.flags, {60000, 60000, 60000}), (std::vector<bool>{false, !large, large}));
  }
}

TEST(FirmwareUpload, NoFailureWhenTheSettingIsOff) {
  ParserFixture f;
  // 4 × 60000 + 22144 = 262144 bytes, the whole small image, with no failure while fail_ota is
  // off.
  EXPECT_EQ(ota_section(f, OUT_OPCODE_UPLOAD_OTA, 0, {60000, 60000, 60000, 60000, 22144}),
            (std::vector<bool>(5, false)));
}

TEST(FirmwareUpload, SectionsAreAcknowledgedWithTheirNumber) {
  struct Case {
    int op;
    int flags;
    std::size_t size;
    Bytes want;
  };
  // The acknowledgement's misc value is the section number, the low 7 bits of the flags: 0x85
  // gives 5 and 0x7F gives 0x7F. Chunks of 2 or 0 bytes are still acknowledged with ERROR_OK.
  const Case cases[] = {
      {OUT_OPCODE_UPLOAD_OTA, 0x00, 2, ack(OUT_OPCODE_UPLOAD_OTA, ERROR_OK, 0)},  // shorter than 4: still fine
      {OUT_OPCODE_UPLOAD_OTA, 0x85, 1000, ack(OUT_OPCODE_UPLOAD_OTA, ERROR_OK, 5)},
      {OUT_OPCODE_UPLOAD_OTA_V2, 0x7F, 0, ack(OUT_OPCODE_UPLOAD_OTA_V2, ERROR_OK, 0x7F)},
  };
  for (const auto& c : cases) {
    ParserFixture f;
    const Fed r = feed(f, fill_v2(c.op, c.flags, 0x8000, filler(c.size)));
    EXPECT_EQ(r.bins, std::vector<Bytes>{c.want}) << c.op << " " << c.flags;
    EXPECT_TRUE(r.events.empty());
  }
}

TEST(FirmwareUpload, OtaStartAcknowledgesAndCompletesOnlyForTheMainProcessor) {
  struct Case {
    int op;
    int proc;
    bool completes;
  };
  const Case cases[] = {{OUT_OPCODE_OTA_START, PROCESSOR_STM32, true},
                        {OUT_OPCODE_OTA_START_V2, PROCESSOR_STM32, true},
                        {OUT_OPCODE_OTA_START, PROCESSOR_BLE, false},
                        {OUT_OPCODE_OTA_START_V2, PROCESSOR_E3_SE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op * 100 + c.proc);
    ParserFixture f;
    f.scene.fail_ota = true;
    // 120000 bytes pass 78644, so ota_fail is queued and _ota_fail_sent is set before OTA_START
    // arrives.
    ota_section(f, OUT_OPCODE_UPLOAD_OTA, 0, {60000, 60000});  // fails and arms the once-only flag
    // The last four bytes read as little-endian 0x00040000 = 262144, the second argument of
    // ota_complete. Every case resets the counters and the fail flag, whichever processor it
    // names.
    const Bytes cmd{static_cast<std::uint8_t>(c.op), static_cast<std::uint8_t>(c.proc), 0x00, 0x00, 0x04, 0x00};
    const Fed r = feed(f, cmd);
    EXPECT_EQ(r.bins, std::vector<Bytes>{ack(c.op, ERROR_OK, c.proc)});
    if (c.completes) {
      ASSERT_EQ(r.events.size(), 1u);
      EXPECT_EQ(r.events[0].name, "ota_complete");
      EXPECT_EQ(r.events[0].args, (std::vector<long long>{c.proc, 262144}));
    } else {
      EXPECT_TRUE(r.events.empty());
    }
    EXPECT_EQ(f.parser._ota_bytes, 0);
    EXPECT_EQ(f.parser._ota_max, 0);
    EXPECT_FALSE(f.parser._ota_fail_sent);
  }
}

TEST(FirmwareUpload, EventsAreQueuedWithAcknowledgementsOff) {
  ParserFixture f;
  f.scene.fail_ota = true;
  ASSERT_TRUE(f.parser.replay_command(fill_v2(OUT_OPCODE_UPLOAD_OTA, 0, 0, filler(60000))));
  // 60000 + 20000 = 80000 bytes reach 78644, so ota_fail is queued. Through replay only events
  // come back, and FF FF FF FF is reported unsigned as 4294967295.
  ASSERT_TRUE(f.parser.replay_command(fill_v2(OUT_OPCODE_UPLOAD_OTA, 0, 0x8001, filler(20000))));
  ASSERT_TRUE(f.parser.replay_command(Bytes{OUT_OPCODE_OTA_START, PROCESSOR_STM32, 0xFF, 0xFF, 0xFF, 0xFF}));
  std::vector<std::string> names;
  std::vector<long long> last_args;
  for (auto& r : f.parser.take_replies()) {
    EXPECT_EQ(r.kind, Reply::Kind::Event);
    names.push_back(r.event.name);
    last_args = r.event.args;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ota_fail", "ota_complete"}));
  EXPECT_EQ(last_args, (std::vector<long long>{PROCESSOR_STM32, 4294967295LL}));
}
