/*
 * Tests send zlib commands (opcode 34, 0x22) whose blocks come from BlockDeflater streams, and
 * check through the recorder which inner commands ran and which acknowledgements came back.
 * Inflated bytes are buffered, so a command split at a block boundary runs only once the next
 * block completes it. A block that fails to inflate drops z_state and is acknowledged with 0xC0 in
 * its third byte.
 */
#include <gtest/gtest.h>

#include "parser_fixture.h"

using namespace neskws;
using namespace neskws::testing;

TEST(ZlibBlocks, StreamContinuesAcrossBlocksAndCompletesSplitCommands) {
  ParserFixture f;
  BlockDeflater deflater;
  const Bytes text = from_hex("16050000000005" "68656c6c6f");  // SET_TEXT "hello"
  // The first block carries a 7-byte op-19 command and 9 of the 12 text bytes, so only 34 and 19
  // are recorded at first. The second block completes op 22 and then runs op 17.
  const Bytes first = concat({from_hex("13050010002000"), Bytes(text.begin(), text.begin() + 9)});
  const Bytes second = concat({Bytes(text.begin() + 9, text.end()), from_hex("110500")});
  f.feed(zlib_command(0, deflater.block(first), true));
  EXPECT_EQ(f.recorded_ops(), (std::vector<int>{34, 19}));
  f.feed(zlib_command(1, deflater.block(second), false));
  EXPECT_EQ(f.recorded_ops(), (std::vector<int>{34, 19, 34, 22, 17}));
  EXPECT_EQ(f.recorder->commands[3].data, text);
  EXPECT_TRUE(f.recorder->commands[3].is_zlib);
  EXPECT_EQ(f.acks(), (std::vector<Bytes>{from_hex("0222000000"), from_hex("0222000100")}));
  EXPECT_TRUE(f.parser.draw_stream_buf.empty());
}

TEST(ZlibBlocks, CorruptBlockThenFreshStream) {
  ParserFixture f;
  BlockDeflater good;
  f.feed(zlib_command(0, good.block(from_hex("110100")), true));
  f.feed(zlib_command(1, from_hex("deadbeef0102"), false));
  EXPECT_EQ(f.parser.z_state, nullptr);
  // Without the reset flag, the next block still starts a new stream.
  BlockDeflater fresh;
  // After z_state was dropped, the block inflates as a new stream even without the reset flag.
  f.feed(zlib_command(2, fresh.block(from_hex("110200")), false));
  EXPECT_EQ(f.acks(), (std::vector<Bytes>{from_hex("0222000000"), from_hex("0222c00100"), from_hex("0222000200")}));
  EXPECT_EQ(f.recorded_ops(), (std::vector<int>{34, 17, 34, 34, 17}));
}

TEST(ZlibBlocks, ResetClearsAnimatorsEvenWhenCorrupt) {
  ParserFixture f;
  f.scene.animators[1] = Animator{5, 1, 1};
  f.scene.animators[2] = Animator{6, 2, 1};
  // The reset flag empties the animators even though this block fails to inflate.
  f.feed(zlib_command(9, from_hex("00112233"), true));
  EXPECT_TRUE(f.scene.animators.empty());
  EXPECT_EQ(f.acks(), std::vector<Bytes>{from_hex("0222c00900")});

  f.scene.animators[3] = Animator{5, 3, 1};
  BlockDeflater d;
  // A block without the reset flag leaves animator 3 in place.
  f.feed(zlib_command(10, d.block(from_hex("110100")), false));  // continuation after a corrupt block
  EXPECT_TRUE(f.scene.animators.contains(3));
}

TEST(ZlibBlocks, SizeFieldIgnoresBit14) {
  ParserFixture f;
  // Size bytes 05 40 read as 0x4005. With bit 14 masked off, 5 bytes are consumed, so the recorded
  // command is 2 + 2 + 5 = 9 bytes and 110700 runs next.
  f.feed_hex("2203" "0540" "0102030405" "110700");
  EXPECT_EQ(f.recorded_ops(), (std::vector<int>{34, 17}));
  EXPECT_EQ(f.recorder->commands[0].data.size(), 9u);
}

TEST(ZlibBlocks, IncompleteCommandSurvivesResetOfTheStream) {
  ParserFixture f;
  BlockDeflater a;
  f.feed(zlib_command(0, a.block(from_hex("130500")), true));
  BlockDeflater b;
  // The partial "130500" left from stream a stays buffered across the reset and is completed by
  // stream b, so op 19 is recorded once.
  f.feed(zlib_command(1, b.block(from_hex("10002000")), true));
  EXPECT_EQ(f.recorded_ops(), (std::vector<int>{34, 34, 19}));
}
