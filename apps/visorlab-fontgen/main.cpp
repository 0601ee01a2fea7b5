// visorlab-fontgen: turns a TrueType/OpenType font into a SIF2 bitmap font for the glasses.
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "codecs/sif2_fontgen.h"

namespace {

// Truncates or creates the file. The stream is checked only after close(), so a failed open, write
// or flush all end in the same runtime_error, which main reports and turns into exit code 1.
void write_file(const std::filesystem::path& path, const neskws::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error(fmt::format("cannot write '{}'", path.string()));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace neskws;
  CLI::App app{
      "Renders a TrueType/OpenType font into a SIF2 bitmap font for the glasses.\n"
      "Example: visorlab-fontgen DejaVuSans.ttf -o sans_22px.sif2 --height 22"};
  // Widens the option-name column of the help text to 34 characters so the long option lists stay
  // on one line.
  app.get_formatter()->column_width(34);

  Sif2FontgenOptions options;
  // The default codes are printable ASCII (0x20 to 0x7E) plus the upper Latin-1 block (0xA0 to
  // 0xFF). The string is parsed only later, inside the try block.
  std::string output, ranges = "0x20-0x7E,0xA0-0xFF", rle = "auto";
  bool verbose = false;
  app.add_option("font", options.font_path, "TrueType/OpenType font file")->required()->check(CLI::ExistingFile);
  app.add_option("-o,--output", output, "SIF2 file to write")->required();
  // CLI11 rejects a line height outside 1..255 while parsing, so generate_sif2_font never sees
  // one.
  app.add_option("-H,--height,--line-height", options.line_height, "line height in pixels (the font's max_height)")
      ->required()
      ->check(CLI::Range(1, 255));
  app.add_option("-b,--bpp", options.bpp, "bits per pixel of the glyph bitmaps")
      ->capture_default_str()
      ->check(CLI::IsMember({1, 2, 4, 8}));
  app.add_option("-r,--ranges", ranges,
                 "character codes: comma-separated codes or inclusive ranges, hex (0x, U+) or decimal")
      ->capture_default_str();
  app.add_option("--rle", rle, "run-length coding: auto (per glyph, when smaller), on, off")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "on", "off"}));
  // Has no capture_default_str, so leaving it unset lets the generator choose the size. The pixel
  // size it actually used comes back in result.pixel_size.
  app.add_option("--pixel-size", options.pixel_size,
                 "FreeType size in pixels per em (default: the largest whose ascent and descent fit the line)")
      ->check(CLI::Range(1, 1000));
  app.add_option("--face-index", options.face_index, "face within a font collection")->capture_default_str();
  app.add_flag("-v,--verbose", verbose, "list every glyph's metrics");
  // On a parse error or --help, this returns from main with CLI11's exit code before any font is
  // read.
  CLI11_PARSE(app, argc, argv);

  try {
    options.ranges = parse_code_ranges(ranges);
    // IsMember above already limits rle to these three words, so at() always finds its key here.
    options.rle = std::map<std::string, Sif2Rle>{{"auto", Sif2Rle::Auto}, {"on", Sif2Rle::Always},
                                                  {"off", Sif2Rle::Never}}.at(rle);
    const Sif2FontgenResult result = generate_sif2_font(options);
    // The font is written before anything is printed, so a failed write reports only the error and
    // no glyph list or summary.
    write_file(output, result.font);

    if (verbose) {
      for (const auto& g : result.glyphs)
        fmt::print("U+{:04X} w={} h={} left={} top={} advance={}\n", g.code, g.w, g.h, g.left, g.top, g.advance);
    }
    // Codes the font cannot render are dropped with a note on stderr. They do not make the run
    // fail.
    for (auto code : result.missing) fmt::print(stderr, "note: the font has no glyph for U+{:04X}; left out\n", code);
    fmt::print("{}: {} glyphs, line height {} px, pixel size {}, baseline {}, {} bpp, {} bytes\n", output,
               result.glyphs.size(), options.line_height, result.pixel_size, result.baseline, options.bpp,
               result.font.size());
  } catch (const std::exception& e) {
    // Catches throws from parse_code_ranges, generate_sif2_font and write_file alike.
    fmt::print(stderr, "visorlab-fontgen: error: {}\n", e.what());
    return 1;
  }
  return 0;
}
