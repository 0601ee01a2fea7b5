#include <gtest/gtest.h>

#include "parser_fixture.h"

using namespace neskws;
using namespace neskws::testing;

namespace {

// A stream mixing fixed, variable-length, fill and compressed commands.
Bytes mixed_stream() {
  BlockDeflater deflater;
  const Bytes inner = from_hex("13050010002000" "110900");
  return concat({
      from_hex("100105000000"),                            // ADD_OBJECT
      from_hex("13050010002000"),                          // SET_XY
      from_hex("16050000000003616263"),                    // SET_TEXT with 3 characters
      from_hex("1505000110" "7f2000"),                     // SET_POINTS, one point (form B can never fit)
      from_hex("2003000080040001020304"),                 // UPLOAD_CACHE chunk, 16-bit flags header
      zlib_command(7, deflater.block(inner), true),        // ZLIB with two commands inside
      from_hex("110500"),                                  // REMOVE_OBJECT
  });
}

struct Outcome {
  std::vector<RecordedCommand> commands;
  std::vector<Bytes> acks;
  std::size_t pending;
};

Outcome run_split(const Bytes& stream, std::vector<std::size_t> cuts) {
  ParserFixture f;
  std::size_t from = 0;
  cuts.push_back(stream.size());
  for (std::size_t cut : cuts) {
    f.feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    from = cut;
  }
  return {f.recorder->commands, f.acks(), f.parser.buf.size()};
}

void expect_same(const Outcome& a, const Outcome& b, const std::string& label) {
  ASSERT_EQ(a.commands.size(), b.commands.size()) << label;
  for (std::size_t i = 0; i < a.commands.size(); ++i) {
    EXPECT_EQ(a.commands[i].op, b.commands[i].op) << label << " command " << i;
    EXPECT_EQ(a.commands[i].data, b.commands[i].data) << label << " command " << i;
    EXPECT_EQ(a.commands[i].is_zlib, b.commands[i].is_zlib) << label << " command " << i;
  }
  EXPECT_EQ(a.acks, b.acks) << label;
  EXPECT_EQ(a.pending, b.pending) << label;
}

}  // namespace

TEST(Framing, WholeStreamIsCutIntoCommands) {
  const Outcome whole = run_split(mixed_stream(), {});
  std::vector<int> ops;
  for (const auto& c : whole.commands) ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<int>{16, 19, 22, 21, 32, 34, 19, 17, 17}));
  EXPECT_TRUE(whole.commands[6].is_zlib);
  EXPECT_FALSE(whole.commands[5].is_zlib);
  EXPECT_EQ(whole.acks, (std::vector<Bytes>{from_hex("0220000300"), from_hex("0222000700")}));
  EXPECT_EQ(whole.pending, 0u);
}

TEST(Framing, EverySplitPointGivesTheSameCommandsOnce) {
  const Bytes stream = mixed_stream();
  const Outcome whole = run_split(stream, {});
  for (std::size_t cut = 1; cut < stream.size(); ++cut) expect_same(whole, run_split(stream, {cut}), "cut " + std::to_string(cut));
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  expect_same(whole, run_split(stream, every), "byte by byte");
}

TEST(Framing, SplitCommandWaitsAndIsRecordedOnce) {
  ParserFixture f;
  f.feed_hex("130500");
  EXPECT_TRUE(f.recorder->commands.empty());
  EXPECT_EQ(f.scene._dbg_pending_buf_len, 3);
  f.feed_hex("10002000");
  ASSERT_EQ(f.recorder->commands.size(), 1u);
  EXPECT_EQ(f.recorder->commands[0].data, from_hex("13050010002000"));
  EXPECT_EQ(f.recorder->commands[0].pkt_id, 2);
  EXPECT_EQ(f.scene._dbg_pending_buf_len, 0);
  EXPECT_EQ(f.scene._dbg_last_op, 0x13);
}

TEST(Framing, ResyncSkipsToTheNextKnownOpcode) {
  ParserFixture f;
  f.feed_hex("00100105000000");
  EXPECT_EQ(f.recorded_ops(), std::vector<int>{16});
  EXPECT_EQ(f.recorder->commands[0].data, from_hex("100105000000"));

  ParserFixture g;
  g.feed(Bytes(200, 0xFF));
  EXPECT_TRUE(g.recorder->commands.empty());
  EXPECT_TRUE(g.parser.buf.empty());
  EXPECT_EQ(g.scene._dbg_ops_processed, 200);
  EXPECT_EQ(g.scene._dbg_op_hist.size(), 30u);
}

TEST(Framing, SetPointsForms) {
  struct Case {
    const char* stream;
    std::vector<std::size_t> lengths;  // recorded command lengths
  };
  const Case cases[] = {
      {"1505000000001105" "00", {6, 3}},           // both fit; only form B is followed by an opcode
      {"150500010000000000", {8}},                // both fit, neither plausible: form A
      {"1505000200000000000000001105" "00", {12, 3}},  // form A followed by an opcode
      {"150500", {}},                             // too short to tell
  };
  for (const auto& c : cases) {
    ParserFixture f;
    f.feed_hex(c.stream);
    std::vector<std::size_t> lengths;
    for (const auto& cmd : f.recorder->commands) lengths.push_back(cmd.data.size());
    EXPECT_EQ(lengths, c.lengths) << c.stream;
  }
}

TEST(Framing, FillHeaderChoice) {
  struct Case {
    int fw_major;
    const char* stream;
    const char* ack;  // expected acknowledgement, "" for none
    std::size_t pending;
  };
  const Case cases[] = {
      // Exactly six bytes: the 8-bit flags header with an empty payload, refused as too small.
      {35, "200500800000", "0220010500", 0},
      // 16-bit flags preferred on new firmware: flags 0x0305, last chunk, 4 bytes.
      {35, "2005030080040001020304", "0220000503", 0},
      // Both forms complete: old firmware reads 8-bit flags (a last chunk of one byte, too small),
      // new firmware 16-bit flags (chunk 0x0180 of nothing, not the last).
      {34, "20050080010000", "0220010500", 0},
      {35, "20050080010000", "", 0},
      // Only the 8-bit form is complete.
      {35, "2005008004000102030405", "0220000500", 1},  // the trailing 05 starts another fill packet
  };
  for (const auto& c : cases) {
    ParserFixture f;
    f.scene.report_fw_version[0] = c.fw_major;
    f.feed_hex(c.stream);
    const auto acks = f.acks();
    if (*c.ack) {
      ASSERT_EQ(acks.size(), 1u) << c.stream;
      EXPECT_EQ(acks[0], from_hex(c.ack)) << c.stream;
    } else {
      EXPECT_TRUE(acks.empty()) << c.stream;
    }
    EXPECT_EQ(f.parser.buf.size(), c.pending) << c.stream;
  }
}

TEST(Framing, ChunkReassembly) {
  FillPktAssembler a;
  EXPECT_FALSE(a.push(32, 5, 3, from_hex("0102")));  // first chunks never seen: start here
  auto whole = a.push(32, 5, 0x8004, from_hex("03"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, from_hex("010203"));
  EXPECT_FALSE(a.push(32, 5, 0, from_hex("aa")));
  EXPECT_FALSE(a.push(32, 6, 0, from_hex("cc")));  // other flags, other payload
  EXPECT_FALSE(a.push(32, 5, 0, from_hex("bb")));  // index 0 restarts
  whole = a.push(32, 5, 0x8001, from_hex("dd"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, from_hex("bbdd"));
  EXPECT_EQ(a.pending_size(32, 6), 1u);
}

TEST(Framing, ReplayDropsIncompleteTail) {
  ParserFixture f;
  EXPECT_TRUE(f.parser.replay_command(std::string_view("1105000100")));
  EXPECT_TRUE(f.parser.buf.empty());
  EXPECT_TRUE(f.recorder->commands.empty());  // replay never records
  EXPECT_TRUE(f.acks().empty());              // nor acknowledges
  EXPECT_FALSE(f.parser.replay_command(std::string_view("11zz")));
  EXPECT_TRUE(f.parser.replay_feed(from_hex("110500110600")));
}
