/*
 * Wraps one zlib inflate stream that persists across calls, so each compressed block is inflated
 * as the continuation of the blocks before it until the Inflater is replaced. The zlib state sits
 * behind a unique_ptr to a private State: it is set up in the constructor, which throws if zlib
 * refuses, and released in the destructor. inflate() loops over zlib calls, writing output into
 * the caller's buffer up to a cap and into a throwaway buffer past it. It maps zlib's return codes
 * onto Ok, Corrupt or Failed.
 */
#include "parser/inflater.h"

#include <stdexcept>

#include <zlib.h>

namespace neskws {

struct Inflater::State {
  z_stream z{};
  // Set once zlib reports the stream's end; from then on inflate() returns Ok without reading
  // input or touching out.
  bool ended = false;
};

Inflater::Inflater() : state_(std::make_unique<State>()) {
  // A 32 KiB window accepts the phone's 16 KiB streams and yields the same bytes.
  if (inflateInit2(&state_->z, 15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
}

Inflater::~Inflater() { inflateEnd(&state_->z); }

Inflater::Result Inflater::inflate(ByteView input, Bytes& out, std::size_t max_output, std::string& error) {
  // Empty input returns at once and leaves out unchanged.
  if (state_->ended || input.empty()) return Result::Ok;
  z_stream& z = state_->z;
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  std::uint8_t scratch[16384];
  std::size_t produced = 0;
  while (true) {
    // room counts only bytes appended during this call; once it reaches zero, output goes to
    // scratch and is dropped, yet zlib still consumes the input.
    const std::size_t room = max_output > produced ? max_output - produced : 0;
    const bool keep = room > 0;
    std::size_t base = out.size();
    if (keep) {
      // Grows out by four times the input size, at least 4096 and at most room; e.g. 1000 input
      // bytes with ample room grow it by 4096, and out is shrunk back to what zlib actually wrote.
      const std::size_t grow = std::min<std::size_t>(room, std::max<std::size_t>(input.size() * 4, 4096));
      out.resize(base + grow);
      z.next_out = out.data() + base;
      z.avail_out = static_cast<uInt>(grow);
    } else {
      z.next_out = scratch;
      z.avail_out = sizeof scratch;
    }
    const uInt avail_before = z.avail_out;
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    // Bytes zlib wrote in this turn, whether into out or into scratch.
    const std::size_t got = avail_before - z.avail_out;
    if (keep) {
      out.resize(base + got);
      produced += got;
    }
    if (rc == Z_STREAM_END) {
      state_->ended = true;
      return Result::Ok;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      error = z.msg ? z.msg : (rc == Z_NEED_DICT ? "need dictionary" : "invalid data");
      return Result::Corrupt;
    }
    if (rc == Z_MEM_ERROR) {
      error = "out of memory";
      return Result::Failed;
    }
    // Z_OK or Z_BUF_ERROR: stop once all input is taken and no more output is pending.
    if (z.avail_in == 0 && z.avail_out != 0) return Result::Ok;
    // No output and a buffer error means zlib cannot progress on what it has, so the call returns
    // and the next block continues the stream.
    if (rc == Z_BUF_ERROR && got == 0) return Result::Ok;
  }
}

}  // namespace neskws
