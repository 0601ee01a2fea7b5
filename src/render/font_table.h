#pragma once
// A picture of a SIF2 font: its printable glyphs (0x20..0x7E) in a 16-column grid, each boxed
// and labelled with its code in hexadecimal. Used by the asset inspector and the cache preview.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codecs/image.h"
#include "codecs/sif2_font.h"

namespace neskws {

inline constexpr int FONT_TABLE_COLUMNS = 16;
inline constexpr int FONT_TABLE_LABEL_SIZE = 22;
inline constexpr int FONT_TABLE_LABEL_BAND = FONT_TABLE_LABEL_SIZE + 10;
inline constexpr int FONT_TABLE_PADDING = 6;
inline constexpr int FONT_TABLE_INSET = 5;

struct FontTableOptions {
  // TrueType fonts for the labels, the first that loads wins: a path, or a file name looked up
  // in the usual font folders. When none loads, a small built-in bitmap font is scaled up.
  std::vector<std::string> label_fonts{"DejaVuSansMono.ttf", "DejaVuSans.ttf", "Arial.ttf"};
};

// Draws the table, saves it as a PNG at output_path (replacing the file in one step) and returns
// it. Nothing, and no file, when the font has no glyph in 0x20..0x7E. Progress and warnings go to
// standard output. Throws std::runtime_error when the file cannot be written.
std::optional<RgbaImage> render_font_table(const Sif2Font& font, const std::filesystem::path& output_path,
                                           const FontTableOptions& options = {});

// Where a label font name resolves to; empty when no such file exists.
std::filesystem::path find_font_file(const std::string& name);

// Writes bytes to path through a temporary file beside it and a rename, so readers never see half a
// file. Throws std::runtime_error on failure.
void write_file_atomically(const std::filesystem::path& path, const Bytes& data);

}  // namespace neskws
