/*
 * Shared parser test harness. ParserFixture wires a Scene, a null renderer and a StreamParser, and
 * installs a CapturingRecorder as the global logger for the fixture's lifetime so every command
 * the parser logs is kept in order. acks drains the parser's replies and keeps only the binary
 * ones. BlockDeflater keeps one deflate stream across blocks, and zlib_command wraps each block in
 * the ZLIB command the parser inflates.
 */
#pragma once
// Shared set-up for parser tests: a scene, a parser and a recorder capturing every command.
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "model/scene.h"
#include "parser/command_recorder.h"
#include "parser/stream_parser.h"

namespace neskws::testing {

struct RecordedCommand {
  int op;
  Bytes data;
  bool is_zlib;
  long long pkt_id;
};

class CapturingRecorder final : public CommandRecorder {
 public:
  // Keeps its own copy of the command bytes and ignores the time argument.
  void log_command(int op, ByteView data, double, bool is_zlib, long long pkt_id) override {
    commands.push_back({op, Bytes(data.begin(), data.end()), is_zlib, pkt_id});
  }
  std::vector<RecordedCommand> commands;
};

struct ParserFixture {
  Scene scene;
  _NullRenderer renderer;
  // Declared after scene and renderer so both exist before the parser is built from them.
  StreamParser parser{scene, renderer};
  std::shared_ptr<CapturingRecorder> recorder = std::make_shared<CapturingRecorder>();

  ParserFixture() { set_logger(recorder); }
  // Clears the global logger so the recorder stops collecting once the fixture is gone.
  ~ParserFixture() { set_logger(nullptr); }

  void feed(const Bytes& b) { parser.feed(b); }
  void feed_hex(const char* h) { parser.feed(from_hex(h)); }

  // take_replies empties the parser's reply queue, so a second call returns only replies produced
  // in between.
  std::vector<Bytes> acks() {
    std::vector<Bytes> out;
    for (auto& r : parser.take_replies())
      if (r.kind == Reply::Kind::Bin) out.push_back(r.packet);
    return out;
  }
  std::vector<int> recorded_ops() const {
    std::vector<int> ops;
    for (const auto& c : recorder->commands) ops.push_back(c.op);
    return ops;
  }
};

// A zlib stream cut into blocks with sync flushes, as the phone sends it.
class BlockDeflater {
 public:
  // Level 6 with a 16 KiB window and a zlib header; return codes are not checked.
  BlockDeflater() { deflateInit2(&z_, 6, Z_DEFLATED, 14, 8, Z_DEFAULT_STRATEGY); }
  ~BlockDeflater() { deflateEnd(&z_); }
  Bytes block(const Bytes& plain) {
    // Sized at twice the input plus 64 so one deflate call fits the block; the resize below trims
    // what was not written.
    Bytes out(plain.size() * 2 + 64);
    z_.next_in = const_cast<Bytef*>(plain.data());
    z_.avail_in = static_cast<uInt>(plain.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends each block on a byte boundary without ending the stream, so later blocks
    // reuse the earlier dictionary and the parser must inflate them in order.
    deflate(&z_, Z_SYNC_FLUSH);
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  z_stream z_{};
};

// A ZLIB command wrapping compressed bytes.
inline Bytes zlib_command(int index, const Bytes& compressed, bool reset) {
  // The size field is 16 bits with the top bit marking a fresh stream, so compressed data is
  // limited to 32767 bytes.
  const int size = static_cast<int>(compressed.size()) | (reset ? 0x8000 : 0);
  Bytes cmd{34, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(size & 0xFF),
            static_cast<std::uint8_t>(size >> 8)};
  cmd.insert(cmd.end(), compressed.begin(), compressed.end());
  return cmd;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace neskws::testing
