#pragma once
// One zlib-format inflate stream shared by the compressed blocks between two resets.
#include <memory>
#include <string>

#include "common/bytes.h"

namespace neskws {

class Inflater {
 public:
  enum class Result { Ok, Corrupt, Failed };

  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates input as the continuation of the stream, appending at most max_output bytes to
  // out (the rest is inflated and dropped so the stream stays in step). After the stream's
  // end, further input yields nothing.
  Result inflate(ByteView input, Bytes& out, std::size_t max_output, std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace neskws
