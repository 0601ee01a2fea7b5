// Applying the phone's drawing commands end to end (framing, inflation and handlers), as a
// ratio against plain zlib inflation of the same compressed blocks in the same run.
// Goal: ratio at most 3.
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "common/debug.h"
#include "model/renderer_iface.h"
#include "model/scene.h"
#include "parser/stream_parser.h"

namespace {

using neskws::Bytes;

// Appends little-endian values to the byte vector it refers to. Each method returns the writer so
// that fields of one command can be chained.
struct Writer {
  Bytes& out;
  Writer& u8(int v) {
    out.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Writer& u16(int v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
  // Writes the low 16 bits first, so 0x11223344 comes out as the bytes 44 33 22 11.
  Writer& u32(std::uint32_t v) { return u16(static_cast<int>(v & 0xFFFF)).u16(static_cast<int>(v >> 16)); }
  // Fixed point with four fractional bits: 2.5 becomes 40, written as 28 00. Masking with 0xFFFF
  // stores negative values in two's complement, so -1.0 is written as F0 FF.
  Writer& fx16(double v) { return u16(static_cast<int>(std::lround(v * 16.0)) & 0xFFFF); }
  // memcpy copies the float's IEEE bits without breaking aliasing rules. They are then written
  // little-endian like any other u32.
  Writer& f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
  }
};

constexpr int kObjects = 60;
constexpr int kUpdateBlocks = 400;

// A session like a phone's: one block building a screen of mixed objects, then many small
// blocks moving, recolouring and relabelling them and starting animators.
std::vector<Bytes> plain_blocks() {
  // A fixed seed makes every run build the same session, so timings from different runs stay
  // comparable.
  std::mt19937 rng(7);
  // X values run from 0 to 639.9 in steps of 0.1. Y is x divided by 1.6, so points span roughly
  // 640 by 400.
  auto coord = [&] { return static_cast<double>(rng() % 6400) / 10.0; };
  std::vector<Bytes> blocks;
  Bytes first;
  Writer w{first};
  w.u8(17).u16(0xFFFF);  // REMOVE_OBJECT all
  for (int id = 1; id <= kObjects; ++id) {
    const int kind = id % 6;
    // Each kind gets one object type. The branches below add extra commands depending on that
    // type.
    const int type = kind == 0 ? 4 : kind == 1 ? 6 : kind == 2 ? 7 : kind == 3 ? 10 : kind == 4 ? 5 : 9;
    w.u8(16).u8(type).u16(id).u16(0xFFFF);
    w.u8(19).u16(id).fx16(coord()).fx16(coord() / 1.6);
    w.u8(18).u16(id).u32(0xFF000000u | rng());
    w.u8(20).u16(id).u8(0x20).fx16(2);
    // Objects of type 4 get a label: a length byte followed by the characters, with no terminator.
    // Type 10 gets eight points, types 7 and 9 get four fixed-point values, and types 5 and 6 get
    // two further commands.
    if (type == 4) {
      const std::string label = "Label " + std::to_string(id) + " 12:34";
      w.u8(22).u16(id).u8(0).u8(16).u8(1).u8(static_cast<int>(label.size()));
      for (char c : label) w.u8(c);
    } else if (type == 10) {
      w.u8(21).u16(id).u8(8);
      for (int i = 0; i < 8; ++i) w.fx16(coord()).fx16(coord() / 1.6);
    } else if (type == 7 || type == 9) {
      w.u8(26).u16(id).fx16(20).fx16(20).fx16(0).fx16(270);
    } else {
      w.u8(25).u16(id).fx16(80).fx16(30).fx16(4).u8(0);
      w.u8(30).u16(id).u8(0).u16(0x0024).f32(1.5f).f32(-2.0f);
    }
  }
  blocks.push_back(first);
  for (int b = 0; b < kUpdateBlocks; ++b) {
    Bytes block;
    Writer u{block};
    // Each update block holds twelve moves, six recolours, one relabel, one command that starts an
    // animator and one more command on object 5.
    for (int i = 0; i < 12; ++i) u.u8(19).u16(1 + static_cast<int>(rng() % kObjects)).fx16(coord()).fx16(coord() / 1.6);
    for (int i = 0; i < 6; ++i) u.u8(18).u16(1 + static_cast<int>(rng() % kObjects)).u32(0xFF000000u | rng());
    // Gives a multiple of six between 6 and 60. Those ids are exactly the type-4 objects, so every
    // relabel hits an object that has a label.
    const int text_id = 6 * (1 + static_cast<int>(rng() % (kObjects / 6)));
    const std::string label = "Label " + std::to_string(b) + " 12:" + std::to_string(b % 60);
    u.u8(22).u16(text_id).u8(0).u8(16).u8(1).u8(static_cast<int>(label.size()));
    for (char c : label) u.u8(c);
    // The value 1 + b % 32 reuses ids 1..32 across blocks.
    u.u8(28).u16(1 + static_cast<int>(rng() % kObjects)).u16(1 + b % 32).u8(1 + b % 2).u8(0x02).f32(0.5f).f32(100.0f);
    u.u8(30).u16(5).u8(0).u16(0x0024).f32(static_cast<float>(b)).f32(1.0f);
    blocks.push_back(block);
  }
  return blocks;
}

// The blocks compressed as one stream, each ending in a sync flush, wrapped as ZLIB commands.
std::vector<Bytes> zlib_commands(const std::vector<Bytes>& plain, std::vector<Bytes>& compressed) {
  z_stream z{};
  // Level 6, a 14-bit window with a zlib header, and memory level 8. One stream serves every
  // block, so later blocks may refer back to bytes of earlier ones, and the reader must keep one
  // inflate state across all commands.
  deflateInit2(&z, 6, Z_DEFLATED, 14, 8, Z_DEFAULT_STRATEGY);
  std::vector<Bytes> commands;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // Twice the input plus 64 bytes leaves room for one sync-flushed block even when the input
    // does not compress.
    Bytes out(plain[i].size() * 2 + 64);
    z.next_in = const_cast<Bytef*>(plain[i].data());
    z.avail_in = static_cast<uInt>(plain[i].size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends each block on a byte boundary, so each command can be inflated fully as
    // soon as it arrives.
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    // The top bit of the 16-bit size is set only on the first command, so each compressed block
    // must stay below 0x8000 bytes.
    const int size = static_cast<int>(out.size()) | (i == 0 ? 0x8000 : 0);
    // A command is the byte 34, a sequence byte that wraps after 255 (there are 401 blocks), the
    // size low byte, the size high byte, and then the compressed bytes.
    Bytes cmd{34, static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(size & 0xFF),
              static_cast<std::uint8_t>(size >> 8)};
    cmd.insert(cmd.end(), out.begin(), out.end());
    commands.push_back(std::move(cmd));
    compressed.push_back(std::move(out));
  }
  deflateEnd(&z);
  return commands;
}

// Inflates into one fixed scratch buffer, overwriting it each time, and returns only the total
// number of bytes produced.
std::size_t inflate_all(const std::vector<Bytes>& compressed, Bytes& out) {
  z_stream z{};
  // The window bits must match the 14 used in zlib_commands.
  inflateInit2(&z, 14);
  std::size_t total = 0;
  for (const Bytes& block : compressed) {
    z.next_in = const_cast<Bytef*>(block.data());
    z.avail_in = static_cast<uInt>(block.size());
    // Keeps going while input remains or while the buffer came back full, because a full buffer
    // may mean more output is waiting.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      inflate(&z, Z_SYNC_FLUSH);
      total += out.size() - z.avail_out;
    } while (z.avail_in > 0 || z.avail_out == 0);
  }
  inflateEnd(&z);
  return total;
}

// CPU time of this thread: the machine is shared, and wall time would count other work.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_DrawStreamVsInflate(benchmark::State& state) {
  // Keeps log output out of the timed parsing.
  neskws::SUPPRESS_LOGS = true;
  std::vector<Bytes> compressed;
  const std::vector<Bytes> commands = zlib_commands(plain_blocks(), compressed);
  std::size_t plain_bytes = 0;
  neskws::Scene scene;
  neskws::_NullRenderer renderer;
  // 64 KiB of scratch. When a block inflates to more than this, the do-while loop just calls
  // inflate again.
  Bytes scratch(64 * 1024);
  double parse_s = 0, inflate_s = 0;
  long long command_count = 0;
  for (auto _ : state) {
    const long long ops_before = scene._dbg_ops_processed;
    const double t0 = thread_cpu_s();
    plain_bytes = inflate_all(compressed, scratch);
    const double t1 = thread_cpu_s();
    // A new parser each pass starts its inflate state at the first block, which must be the first
    // command it sees. The scene carries over, but the first block begins with a remove-all.
    neskws::StreamParser parser(scene, renderer);
    for (const Bytes& cmd : commands) {
      parser.feed(cmd);
      // Replies are dropped after each command so they do not pile up in memory during the pass.
      parser.replies.clear();
    }
    const double t2 = thread_cpu_s();
    benchmark::DoNotOptimize(scene.objects.size());
    inflate_s += t1 - t0;
    parse_s += t2 - t1;
    // The difference in the scene's counter gives the commands applied in this pass alone.
    command_count = scene._dbg_ops_processed - ops_before;
  }
  // Parse time includes its own inflation, so a ratio of 1 would mean framing and handlers cost
  // nothing.
  state.counters["ratio"] = parse_s / inflate_s;
  state.counters["inflate_us"] = benchmark::Counter(inflate_s * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["parse_us"] = benchmark::Counter(parse_s * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["plain_bytes"] = static_cast<double>(plain_bytes);
  state.counters["ops_per_pass"] = static_cast<double>(command_count);
}
BENCHMARK(BM_DrawStreamVsInflate)->Unit(benchmark::kMillisecond);

}  // namespace
