/*
 * Keeps the process-wide recorder behind a mutex so it can be swapped and fetched from different
 * threads; callers get a shared reference.
 */
#include "parser/command_recorder.h"

#include <mutex>

namespace neskws {
namespace {
std::mutex g_mutex;
std::shared_ptr<CommandRecorder> g_recorder;
}  // namespace

std::shared_ptr<CommandRecorder> get_logger() {
  std::lock_guard guard(g_mutex);
  return g_recorder;
}

void set_logger(std::shared_ptr<CommandRecorder> recorder) {
  std::lock_guard guard(g_mutex);
  g_recorder = std::move(recorder);
}

}  // namespace neskws
