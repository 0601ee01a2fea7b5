#pragma once
// The hook through which every complete phone command reaches the session recorder.
// Until a recorder is installed, commands go nowhere.
#include <memory>

#include "common/bytes.h"

namespace neskws {

class CommandRecorder {
 public:
  virtual ~CommandRecorder() = default;
  virtual void log_command(int op, ByteView data, double decode_ts, bool is_zlib, long long pkt_id) = 0;
};

// The process-wide recorder, or nullptr when none is installed.
std::shared_ptr<CommandRecorder> get_logger();
void set_logger(std::shared_ptr<CommandRecorder> recorder);

}  // namespace neskws
