// Random and mutated streams, fed in random pieces, must never crash or hang the parser, and
// what stays pending is at most one incomplete command.
#include <random>

#include <gtest/gtest.h>

#include "common/debug.h"
#include "parser_fixture.h"

using namespace neskws;
using namespace neskws::testing;

namespace {

// Passes when the pending buffer is empty, or when it starts with a known opcode and
// _get_command_length gives no length for it, meaning the parser held back nothing it could
// already have cut.
void check_pending_invariant(StreamParser& p) {
  const Bytes& pending = p.buf;
  if (pending.empty()) return;
  ASSERT_TRUE(is_known_out_opcode(pending[0])) << "pending run starts with an unknown byte";
  ASSERT_FALSE(p._get_command_length(pending[0], pending)) << "a complete command was left pending";
}

// Builds one to six sample commands back to back; in about one call of three the run is wrapped in
// a zlib command, and reset_next reaches only the first wrapped block of a round before being
// cleared.
Bytes valid_commands(std::mt19937& rng, BlockDeflater& deflater, bool& reset_next) {
  static const char* samples[] = {"100105000000", "13050010002000", "110500", "1605000000000161", "12050000ff00ff",
                                  "1505000110" "7f2000", "1c01000100020301000000400000a040",
                                  "20030000800400010203ff", "0106000", "0310010", "21050100000000",
                                  "1f0500010000803f0000803f0000803f"};
  Bytes out;
  const int n = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    std::string h = samples[rng() % std::size(samples)];
    // Odd-length samples are padded with a trailing "0", so "0106000" becomes the four bytes 01 06
    // 00 00.
    if (h.size() % 2) h += "0";
    Bytes cmd = from_hex(h);
    out.insert(out.end(), cmd.begin(), cmd.end());
  }
  if (rng() % 3 == 0) {
    Bytes block = zlib_command(static_cast<int>(rng() % 256), deflater.block(out), reset_next);
    reset_next = false;
    return block;
  }
  return out;
}

}  // namespace

TEST(Robustness, RandomAndMutatedStreamsInRandomPieces) {
  const bool was_suppressed = SUPPRESS_LOGS.exchange(true);
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    Scene scene;
    _NullRenderer renderer;
    StreamParser parser(scene, renderer);
    BlockDeflater deflater;
    bool reset_next = true;
    Bytes stream;
    // Mode 0 feeds random bytes, mode 1 valid commands, and mode 2 valid commands with up to three
    // bytes overwritten at random.
    const int mode = round % 3;
    for (int k = 0; k < 40; ++k) {
      Bytes part;
      if (mode == 0) {
        part.resize(rng() % 64);
        for (auto& b : part) b = static_cast<std::uint8_t>(rng());
      } else {
        part = valid_commands(rng, deflater, reset_next);
        if (mode == 2)
          for (int m = 0; m < 3 && !part.empty(); ++m) part[rng() % part.size()] = static_cast<std::uint8_t>(rng());
      }
      stream.insert(stream.end(), part.begin(), part.end());
    }
    std::size_t pos = 0;
    while (pos < stream.size()) {
      // Each piece is 1 to 97 bytes, capped at what remains.
      const std::size_t piece = std::min<std::size_t>(stream.size() - pos, 1 + rng() % 97);
      try {
        parser.feed(ByteView(stream).subspan(pos, piece));
      } catch (const std::exception&) {
        // A handler error reaches the session; the parser must stay usable.
      }
      pos += piece;
      check_pending_invariant(parser);
      // ASSERT inside the helper only leaves the helper, so the test checks for a fatal failure
      // here and stops early, restoring the log setting first.
      if (::testing::Test::HasFatalFailure()) {
        SUPPRESS_LOGS = was_suppressed;
        return;
      }
      (void)parser.take_replies();
    }
  }
  SUPPRESS_LOGS = was_suppressed;
}
