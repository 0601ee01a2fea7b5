#pragma once
// Where the program's data files (templates, assets, stock fonts) live.
#include <filesystem>

namespace neskws {

// The folder holding "assets/" and "templates/": the environment variable VISORLAB_DATA_DIR
// when set, else the first of: beside the executable, its parent, ../share/visorlab, the
// source tree the program was built from. Computed once.
const std::filesystem::path& data_root();

// data_root() / relative.
std::filesystem::path data_file(const std::filesystem::path& relative);

// The running executable's own path (empty when unknown).
std::filesystem::path executable_path();

}  // namespace neskws
