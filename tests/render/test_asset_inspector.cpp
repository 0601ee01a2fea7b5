// Glyph tables of SIF2 fonts and the inspector's walk over a cache folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "codecs/image.h"
#include "render/asset_inspector.h"
#include "render/font_table.h"
#include "test_fonts.h"

using namespace neskws;
using namespace neskws::testing;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::array<int, 4> px(const RgbaImage& img, int x, int y) {
  const std::uint8_t* p = img.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Names a font file that does not exist. The tests use it as the built-in labels case, where the
// cell width is exactly 35 + 18.
const FontTableOptions kBuiltinLabels{{"/nonexistent/NoSuchFont.ttf"}};

// Red is 10x and green 10y, so 7 x 5 stays below 256. Each pixel is distinct, which lets a PNG
// round trip catch swapped positions.
RgbaImage gradient_image(int w, int h) {
  RgbaImage img = RgbaImage::blank(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x * 10);
      p[1] = static_cast<std::uint8_t>(y * 10);
      p[2] = 99;
      p[3] = 255;
    }
  return img;
}

}  // namespace

TEST(FontTable, GridOfPrintableGlyphs) {
  // 95 glyphs of 3 x 5 in a font 8 high: glyph area 8, cell height 8 + 12 + 32.
  const Sif2Font font(range_font_bytes(32, 126, 3, 5, 8));
  struct Case {
    const char* name;
    FontTableOptions options;
  };
  const Case cases[] = {{"TrueType labels", FontTableOptions{}}, {"built-in labels", kBuiltinLabels}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("visorlab-font-table");
    const fs::path out = dir.path() / "table.png";
    ::testing::internal::CaptureStdout();
    auto table = render_font_table(font, out, c.options);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(table);
    EXPECT_NE(printed.find("DEBUG: Rendering font table. BPP=8, MaxH=8, Glyphs=95"), std::string::npos) << printed;
    EXPECT_NE(printed.find("DEBUG: Saved font table to " + out.string()), std::string::npos);

    const int cell_h = 52;
    // 95 glyphs, 32 to 126, over 16 columns need 6 rows, since 16 × 6 = 96.
    ASSERT_EQ(table->h, 6 * cell_h);
    ASSERT_EQ(table->w % 16, 0);
    const int cell_w = table->w / 16;
    if (&c == &cases[1]) {
      EXPECT_EQ(cell_w, 35 + 18);
    }
    EXPECT_GE(cell_w, 30 + 18);

    // 0x41 is shown 34th: row 2, column 1.
    const int cx = cell_w + 5, cy = 2 * cell_h + 5;
    const int gx = cx + 6, gy = cy + 6 + (8 - 5) / 2;
    EXPECT_EQ(px(*table, gx, gy), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(px(*table, gx + 2, gy + 4), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(px(*table, gx - 2, gy - 2), (std::array<int, 4>{100, 100, 100, 255}));  // glyph box
    EXPECT_EQ(px(*table, gx + 4, gy + 6), (std::array<int, 4>{100, 100, 100, 255}));
    // The label band begins 12 + 8 rows below the cell's top.
    const int band_top = cy + 12 + 8;
    EXPECT_EQ(px(*table, cx - 2, band_top), (std::array<int, 4>{80, 80, 80, 255}));  // band outline
    EXPECT_EQ(px(*table, cx, band_top + 1), (std::array<int, 4>{40, 40, 40, 255}));  // band fill
    EXPECT_EQ(px(*table, 0, 0), (std::array<int, 4>{50, 50, 50, 255}));              // background
    // The label "41" is drawn in the band.
    int label_pixels = 0;
    // Counting bright pixels in the band checks that a label was drawn without depending on the
    // label font's exact shapes.
    for (int y = band_top + 1; y < cy + cell_h - 7; ++y)
      for (int x = cx; x < cx + cell_w - 7; ++x)
        if (px(*table, x, y)[0] > 150) ++label_pixels;
    EXPECT_GT(label_pixels, 20);

    // The saved file is the returned picture.
    auto saved = decode_png_rgba(read_file(out));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, *table);
  }
}

TEST(FontTable, FontsWithNothingToShow) {
  struct Case {
    const char* name;
    Bytes font;
    const char* warning;
  };
  // Both fonts yield no table: the call returns nothing, prints its warning and writes no file.
  const Case cases[] = {
      {"outside 0x20-0x7E", range_font_bytes(200, 210, 3, 3, 4), "WARN: No glyphs in 0x20-0x7E range."},
      {"no glyphs", Bytes{'n', 'o', 'p', 'e'}, "WARN: Font has no glyphs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("visorlab-font-table-empty");
    const Sif2Font font(c.font);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(render_font_table(font, dir.path() / "t.png"));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(c.warning), std::string::npos) << printed;
    EXPECT_FALSE(fs::exists(dir.path() / "t.png"));
  }
}

TEST(FontTable, ZeroBitmapGlyphIsWarnedBoxedAndLabelled) {
  TempDir dir("visorlab-font-table-zero");
  const Sif2Font font(zero_bitmap_font_bytes());
  ::testing::internal::CaptureStdout();
  auto table = render_font_table(font, dir.path() / "t.png", kBuiltinLabels);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(table);
  EXPECT_NE(printed.find("WARN: Glyph 41 (2x2) has EMPTY bitmap (all zeros)!"), std::string::npos) << printed;
  // The glyph is centred (8 - 2) / 2 = 3 rows lower. Its box is drawn, but the cell inside stays
  // the background colour.
  const int gx = 5 + 6, gy = 5 + 6;  // glyph area 8 high, glyph 2 high: centred 3 lower
  EXPECT_EQ(px(*table, gx - 2, gy + 3 - 2), (std::array<int, 4>{100, 100, 100, 255}));
  EXPECT_EQ(px(*table, gx, gy + 3), (std::array<int, 4>{50, 50, 50, 255}));  // nothing drawn inside
}

TEST(Inspector, WritesPicturesOfImagesAndFontsAndReportsFailures) {
  TempDir dir("visorlab-inspect");
  const RgbaImage image = gradient_image(7, 5);
  Bytes png = encode_png(image);
  // Decoding still gives the original image with four bytes appended, so the inspector reads past
  // the trailer.
  png.insert(png.end(), {0xDE, 0xAD, 0xBE, 0xEF});  // the upload CRC cached images carry
  write_file(dir.path() / "image_3.bin", png);
  write_file(dir.path() / "font_1.bin", small_test_font_bytes());
  write_file(dir.path() / "notes.txt", {'h', 'i'});
  write_file(dir.path() / "image_9.bin", {'K', 'Y', 'X', ' ', 1, 2, 3});
  write_file(dir.path() / "image_8.bin", {1, 2, 3, 4, 5});
  write_file(dir.path() / "font_2.bin", {'S', 'I', 'F', '2', 8, 0, 8, 3, 0x41});  // ranges cut short

  ::testing::internal::CaptureStdout();
  inspect_dir(dir.path(), kBuiltinLabels);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  const fs::path out = dir.path() / "inspected";
  // Fonts are listed before images and each group by name. The broken font and both broken images
  // print an error instead of writing a file.
  const std::string expected_lines[] = {
      "Inspecting cache directory: " + dir.path().string() + "\n",
      "Processing font: font_1.bin\n",
      "DEBUG: Saved font table to " + (out / "font_1_table.png").string() + "\n",
      "Processing font: font_2.bin\n",
      "  -> Error decoding font font_2.bin: SIF2 ranges cut short",
      "Processing image: image_3.bin\n  -> Saved to " + (out / "image_3.png").string() + "\n",
      "Processing image: image_8.bin\n  -> Error decoding image image_8.bin: ",
      "Processing image: image_9.bin\n  -> Error decoding image image_9.bin: ",
  };
  // Each line is searched for after the end of the previous match, which checks order as well as
  // presence.
  std::size_t at = 0;
  for (const auto& line : expected_lines) {
    const std::size_t found = printed.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n--- output:\n" << printed;
    at = found + line.size();
  }
  // Files that are neither image_ nor font_ entries are not mentioned at all.
  EXPECT_EQ(printed.find("notes"), std::string::npos);

  auto saved = decode_png_rgba(read_file(out / "image_3.png"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, image);
  EXPECT_TRUE(fs::exists(out / "font_1_table.png"));
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(out)) written.push_back(e.path().filename().string());
  std::sort(written.begin(), written.end());
  // Only the two successful decodes produce files in inspected.
  EXPECT_EQ(written, (std::vector<std::string>{"font_1_table.png", "image_3.png"}));
}

TEST(Inspector, EmptyAndMissingFolders) {
  TempDir dir("visorlab-inspect-empty");
  write_file(dir.path() / "readme.md", {'x'});
  ::testing::internal::CaptureStdout();
  inspect_dir(dir.path());
  inspect_dir(dir.path() / "absent");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The folder holding only a readme prints just its header line. The missing folder prints only
  // an error, yet the existing one still gets an empty inspected folder.
  EXPECT_EQ(printed, "Inspecting cache directory: " + dir.path().string() + "\nError: Directory " +
                         (dir.path() / "absent").string() + " does not exist.\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "inspected"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "inspected"));
}
