/*
 * Finds the program's data folder once per process by checking candidate folders for known
 * subfolders, and resolves data file paths against it.
 */
#include "common/paths.h"

#include <cstdlib>
#include <system_error>

namespace neskws {

std::filesystem::path executable_path() {
  std::error_code ec;
  // On Linux, /proc/self/exe links to the running executable; any failure yields an empty path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : p;
}

// A folder qualifies when it holds assets/, web/templates/ or templates/; an error while checking
// counts as absent.
static bool looks_like_data_root(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir / "assets", ec) ||
         std::filesystem::is_directory(dir / "web" / "templates", ec) ||
         std::filesystem::is_directory(dir / "templates", ec);
}

static std::filesystem::path find_data_root() {
  // An empty VISORLAB_DATA_DIR is ignored, like an unset one.
  if (const char* env = std::getenv("VISORLAB_DATA_DIR"); env && *env) return env;
  const auto exe_dir = executable_path().parent_path();
  if (!exe_dir.empty()) {
    // Tried in order: the executable's folder, its parent, parent/share/visorlab, then the
    // grandparent; the first match wins.
    for (const auto& candidate :
         {exe_dir, exe_dir.parent_path(), exe_dir.parent_path() / "share" / "visorlab",
          exe_dir.parent_path().parent_path()}) {
      if (looks_like_data_root(candidate)) return candidate;
    }
  }
#ifdef VISORLAB_SOURCE_DIR
  return VISORLAB_SOURCE_DIR;
#else
  return std::filesystem::current_path();
#endif
}

const std::filesystem::path& data_root() {
  // The static is initialized once, so later changes to the environment or the working directory
  // are not seen.
  static const std::filesystem::path root = find_data_root();
  return root;
}

std::filesystem::path data_file(const std::filesystem::path& relative) { return data_root() / relative; }

}  // namespace neskws
