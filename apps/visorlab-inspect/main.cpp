// visorlab-inspect: writes pictures of the cached images and fonts of a folder into its
// "inspected" sub-folder, for a developer to look at.
#include <CLI/CLI.hpp>

#include "render/asset_inspector.h"

int main(int argc, char** argv) {
  CLI::App app{
      "Writes a PNG for every cached image (image_{slot}.bin) and a glyph table for every cached\n"
      "SIF2 font (font_{slot}.bin) of a folder into its sub-folder \"inspected\"."};
  std::string folder = "cache";
  app.add_option("folder", folder, "the folder to inspect")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  neskws::inspect_dir(folder);
  return 0;
}
