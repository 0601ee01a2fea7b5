/*
 * Decodes PNG and JPEG bytes into pixel buffers and encodes RGBA or 8-bit grey images as PNG,
 * using libpng and libjpeg. Each public entry point checks the file signature, fills a job record
 * and passes it to a run function. That function creates the library objects, sets the setjmp
 * landing point and installs the I/O callbacks. Library errors longjmp back there, leaving a
 * message in the job that the entry point copies to the caller's optional error string. PNG
 * reading has two modes: samples as stored, with palettes kept, or expanded to 8-bit RGBA. Both
 * decoders reject zero or oversized dimensions before allocating.
 */
#include "codecs/image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace neskws {

// A non-positive size returns the image without setting its size or pixels. Otherwise every pixel
// gets 4 zeroed bytes, with the count computed in size_t so that large sizes do not overflow int.
RgbaImage RgbaImage::blank(int width, int height) {
  RgbaImage image;
  if (width <= 0 || height <= 0) return image;
  image.w = width;
  image.h = height;
  image.px.assign(static_cast<std::size_t>(width) * std::size_t(height) * 4, 0);
  return image;
}

A8Image A8Image::blank(int width, int height) {
  A8Image image;
  if (width <= 0 || height <= 0) return image;
  image.w = width;
  image.h = height;
  image.px.assign(static_cast<std::size_t>(width) * std::size_t(height), 0);
  return image;
}

// Finds a channel's bytes by row stride, then pixel, then channel. Sixteen-bit samples are
// big-endian, as PNG stores them, so the bytes 0x12 0x34 give 0x1234. The caller keeps x, y and c
// in range.
unsigned PngSamples::sample(int x, int y, int c) const {
  const std::size_t bytes = std::size_t(bit_depth / 8);
  const std::uint8_t* p = data.data() + static_cast<std::size_t>(y) * row_bytes() +
                          (static_cast<std::size_t>(x) * std::size_t(channels) + std::size_t(c)) * bytes;
  return bytes == 2 ? (unsigned{p[0]} << 8) | p[1] : p[0];
}

namespace {

void set_error(std::string* error, const char* message) {
  if (error) *error = message;
}

// The product is taken in 64 bits, so two 32-bit dimensions cannot overflow before the comparison.
// Zero width or height counts as too large.
bool too_many_pixels(std::uint64_t w, std::uint64_t h) {
  return w == 0 || h == 0 || w * h > static_cast<std::uint64_t>(MAX_DECODE_PIXELS);
}

// ---------------------------------------------------------------------------------------------
// libpng reports errors by longjmp. Everything with a destructor lives in a job record owned by
// the caller; the functions that call setjmp hold only plain locals, so a longjmp skips no
// destructor, and allocations happen in noexcept helpers that report failure instead of throwing.

constexpr std::size_t kPngMessageSize = 160;

// pos is the read offset that png_read_from_job advances. rows holds pointers into out.data for
// png_read_image. message is filled by png_on_error through libpng's error pointer.
struct PngReadJob {
  ByteView src;
  std::size_t pos = 0;
  bool to_rgba8 = false;  // else: samples as stored
  PngSamples out;
  std::vector<png_bytep> rows;
  char message[kPngMessageSize] = "";
};

// libpng's error pointer is the job's message buffer. The text is cut to fit 160 bytes, then
// control jumps to the setjmp in the run function; this callback must not return.
void png_on_error(png_structp png, png_const_charp message) {
  auto* buffer = static_cast<char*>(png_get_error_ptr(png));
  std::snprintf(buffer, kPngMessageSize, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}  // recoverable oddities; nothing to report

// pos never exceeds the source size, so the subtraction cannot wrap. A request past the end raises
// a PNG error instead of reading out of range.
void png_read_from_job(png_structp png, png_bytep out, png_size_t length) {
  auto* job = static_cast<PngReadJob*>(png_get_io_ptr(png));
  if (job->src.size() - job->pos < length) png_error(png, "truncated PNG data");
  std::memcpy(out, job->src.data() + job->pos, length);
  job->pos += length;
}

// row_bytes depends on w, channels and bit_depth, so those must be set first. Exceptions are
// caught here so that none unwinds through libpng's C frames.
bool allocate_png_rows(PngReadJob& job) noexcept {
  try {
    const std::size_t row_bytes = job.out.row_bytes();
    job.out.data.assign(row_bytes * std::size_t(job.out.h), 0);
    job.rows.resize(std::size_t(job.out.h));
    for (int y = 0; y < job.out.h; ++y) job.rows[std::size_t(y)] = job.out.data.data() + std::size_t(y) * row_bytes;
    return true;
  } catch (...) {
    return false;
  }
}

bool copy_png_palette(PngReadJob& job, png_colorp entries, int count) noexcept {
  try {
    job.out.palette.resize(std::size_t(count));
    for (int i = 0; i < count; ++i) job.out.palette[std::size_t(i)] = {entries[i].red, entries[i].green, entries[i].blue};
    return true;
  } catch (...) {
    return false;
  }
}

// Plain grey and any unlisted value map to Grey.
PngColorType png_color_type_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return PngColorType::GreyAlpha;
    case PNG_COLOR_TYPE_RGB: return PngColorType::Rgb;
    case PNG_COLOR_TYPE_RGB_ALPHA: return PngColorType::Rgba;
    case PNG_COLOR_TYPE_PALETTE: return PngColorType::Palette;
    default: return PngColorType::Grey;
  }
}

// In as-stored mode, only depths below 8 are widened, so every sample fills at least a byte:
// palette indices are unpacked and grey is scaled up. In RGBA mode every input ends as four 8-bit
// channels. For example, 16-bit grey without tRNS is stripped to 8 bits, turned into RGB and then
// given a filler alpha of 255.
void set_png_read_transforms(png_structp png, png_infop info, const PngReadJob& job, int color_type, int bit_depth) {
  if (!job.to_rgba8) {
    if (bit_depth < 8) {
      if (color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_packing(png);
      } else {
        png_set_expand_gray_1_2_4_to_8(png);
      }
    }
    return;
  }
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (has_trns) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16) png_set_strip_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // A filler alpha is added only when neither the colour type nor a tRNS chunk supplies one.
  if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
}

bool run_png_read(PngReadJob& job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.message, png_on_error, png_on_warning);
  if (!png) {
    std::snprintf(job.message, sizeof job.message, "cannot create PNG reader");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(job.message, sizeof job.message, "cannot create PNG reader");
    return false;
  }
  // When libpng reports an error, png_on_error has already written the message into job.message.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &job, png_read_from_job);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
  if (too_many_pixels(width, height)) png_error(png, "image too large");

  set_png_read_transforms(png, info, job, color_type, bit_depth);
  png_set_interlace_handling(png);
  // Applies the transforms so that the bit depth, channel count and row bytes read next describe
  // the output rather than the file.
  png_read_update_info(png, info);

  job.out.w = static_cast<int>(width);
  job.out.h = static_cast<int>(height);
  job.out.color_type = job.to_rgba8 ? PngColorType::Rgba : png_color_type_of(color_type);
  job.out.bit_depth = png_get_bit_depth(png, info);
  job.out.channels = png_get_channels(png, info);
  // Makes sure libpng's row size equals PngSamples::row_bytes, so the buffer allocated below fits
  // exactly, and that the depth is one sample() can read.
  if ((job.out.bit_depth != 8 && job.out.bit_depth != 16) || png_get_rowbytes(png, info) != job.out.row_bytes()) {
    png_error(png, "unexpected PNG row layout");
  }
  if (!job.to_rgba8 && color_type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp entries = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &entries, &count) == 0) png_error(png, "palette image without palette");
    if (!copy_png_palette(job, entries, count)) png_error(png, "out of memory");
  }
  if (!allocate_png_rows(job)) png_error(png, "out of memory");
  png_read_image(png, job.rows.data());
  // The chunks after the image data are not needed here; not reading them lets a file whose
  // end was cut off (a dropped IEND, say) still show its pixels.
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Inputs shorter than the 8-byte signature, or with a wrong one, are rejected before libpng is
// involved.
std::optional<PngSamples> read_png(ByteView data, bool to_rgba8, std::string* error) {
  PngReadJob job;
  job.src = data;
  job.to_rgba8 = to_rgba8;
  if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) {
    set_error(error, "not a PNG file");
    return std::nullopt;
  }
  if (!run_png_read(job)) {
    set_error(error, job.message);
    return std::nullopt;
  }
  return std::move(job.out);
}

// px is borrowed from the caller and must stay valid until the encode returns. Rows are packed
// with no padding.
struct PngWriteJob {
  const std::uint8_t* px = nullptr;
  int w = 0;
  int h = 0;
  int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  std::size_t row_bytes = 0;
  PngEncodeOptions options;
  Bytes out;
  char message[kPngMessageSize] = "";
};

bool append_bytes(Bytes& out, const std::uint8_t* data, std::size_t length) noexcept {
  try {
    out.insert(out.end(), data, data + length);
    return true;
  } catch (...) {
    return false;
  }
}

// Each piece libpng emits is appended to job.out. A failed append raises a PNG error, so the
// encode returns empty.
void png_write_to_job(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  if (!append_bytes(job->out, data, length)) png_error(png, "out of memory");
}

void png_flush_nothing(png_structp) {}

// All lets libpng choose a filter row by row; a value outside the enum falls back to no filtering.
int png_filter_mask(PngFilter filter) {
  switch (filter) {
    case PngFilter::None: return PNG_FILTER_NONE;
    case PngFilter::Sub: return PNG_FILTER_SUB;
    case PngFilter::Up: return PNG_FILTER_UP;
    case PngFilter::Average: return PNG_FILTER_AVG;
    case PngFilter::Paeth: return PNG_FILTER_PAETH;
    case PngFilter::All: return PNG_ALL_FILTERS;
  }
  return PNG_FILTER_NONE;
}

// If the writer cannot be created, the function returns false without setting a message.
bool run_png_write(PngWriteJob& job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job.message, png_on_error, png_on_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &job, png_write_to_job, png_flush_nothing);
  png_set_IHDR(png, info, png_uint_32(job.w), png_uint_32(job.h), 8, job.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const int level = job.options.compression_level;
  // Clamps the level into the 0 to 9 range zlib accepts: -1 becomes 0 and 12 becomes 9.
  png_set_compression_level(png, level < 0 ? 0 : level > 9 ? 9 : level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, png_filter_mask(job.options.filter));
  png_write_info(png, info);
  for (int y = 0; y < job.h; ++y) {
    png_write_row(png, const_cast<png_bytep>(job.px + std::size_t(y) * job.row_bytes));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Any failure gives an empty result, with no reason. The buffer must cover w*h*channels; for
// example, a 10x2 RGBA image needs 80 bytes.
Bytes encode_png_pixels(const std::uint8_t* px, std::size_t px_size, int w, int h, int color_type,
                        std::size_t channels, const PngEncodeOptions& options) {
  if (w <= 0 || h <= 0 || px_size < std::size_t(w) * std::size_t(h) * channels) return {};
  PngWriteJob job;
  job.px = px;
  job.w = w;
  job.h = h;
  job.color_type = color_type;
  job.row_bytes = std::size_t(w) * channels;
  job.options = options;
  if (!run_png_write(job)) return {};
  return std::move(job.out);
}

// ---------------------------------------------------------------------------------------------
// libjpeg reports errors through error_exit, which must not return; ours longjmps back to
// run_jpeg_read under the same rules as the PNG reader above.

struct JpegErrorManager {
  // Must stay the first member: the error callbacks cast cinfo->err, which points at pub, back to
  // the whole manager.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// A progressive JPEG can hold thousands of tiny scans, each costing a pass over the image;
// real encoders use at most a few dozen.
constexpr long kMaxJpegScans = 500;

// format_message writes libjpeg's text for the current error into the manager's buffer, which
// run_jpeg_read then copies into the job.
[[noreturn]] void jpeg_on_error(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

void jpeg_on_message(j_common_ptr cinfo, int level) {
  // Warnings are ignored, except that data ending before the image does counts as an error:
  // the decoder would otherwise pad the picture with grey and call it a success.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_on_error(cinfo);
}

// libjpeg calls this during decoding. Once the count of input scans passes the limit, the decode
// is aborted the same way an error is.
void jpeg_on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (dinfo->input_scan_number > kMaxJpegScans) {
    auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::snprintf(manager->message, sizeof manager->message, "too many JPEG scans");
    std::longjmp(manager->jump, 1);
  }
}

struct JpegReadJob {
  ByteView src;
  RgbaImage out;
  char message[JMSG_LENGTH_MAX] = "";
};

bool allocate_rgba(RgbaImage& image, int w, int h) noexcept {
  try {
    image = RgbaImage::blank(w, h);
    return true;
  } catch (...) {
    return false;
  }
}

// In place: 4 bytes of CMYK per pixel become RGBA. Adobe files store the inks inverted.
void cmyk_row_to_rgba(std::uint8_t* row, int w, bool inverted) {
  // Each channel is its ink's complement scaled by the complement of black, and +127 rounds to the
  // nearest value. For example, uninverted C=0, M=255, Y=255, K=0 gives R=255, G=0, B=0, which is
  // red.
  for (int x = 0; x < w; ++x, row += 4) {
    // Complements of the inks: 255 means no ink.
    const unsigned not_c = inverted ? row[0] : 255u - row[0];
    const unsigned not_m = inverted ? row[1] : 255u - row[1];
    const unsigned not_y = inverted ? row[2] : 255u - row[2];
    const unsigned not_k = inverted ? row[3] : 255u - row[3];
    row[0] = static_cast<std::uint8_t>((not_c * not_k + 127) / 255);
    row[1] = static_cast<std::uint8_t>((not_m * not_k + 127) / 255);
    row[2] = static_cast<std::uint8_t>((not_y * not_k + 127) / 255);
    row[3] = 255;
  }
}

bool run_jpeg_read(JpegReadJob& job) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager manager;
  jpeg_progress_mgr progress;
  // The error manager is installed before the decompressor is created, so errors during creation
  // also reach the landing point.
  cinfo.err = jpeg_std_error(&manager.pub);
  manager.pub.error_exit = jpeg_on_error;
  manager.pub.emit_message = jpeg_on_message;
  manager.message[0] = '\0';
  if (setjmp(manager.jump)) {
    std::snprintf(job.message, sizeof job.message, "%s", manager.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = jpeg_on_progress;
  cinfo.progress = &progress;
  // The source bytes are read in place, so the caller's data must outlive the decode.
  jpeg_mem_src(&cinfo, job.src.data(), static_cast<unsigned long>(job.src.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (too_many_pixels(cinfo.image_width, cinfo.image_height)) {
    std::snprintf(manager.message, sizeof manager.message, "image too large");
    std::longjmp(manager.jump, 1);
  }
  // CMYK and YCCK files are both decoded to CMYK and converted by hand. Every other colour space
  // asks libjpeg for RGBA directly, with alpha filled in.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  // Four components per pixel are needed to match the RgbaImage layout that the rows are decoded
  // into.
  if (cinfo.output_components != 4) {
    std::snprintf(manager.message, sizeof manager.message, "unsupported JPEG colour layout");
    std::longjmp(manager.jump, 1);
  }
  if (!allocate_rgba(job.out, int(cinfo.output_width), int(cinfo.output_height))) {
    std::snprintf(manager.message, sizeof manager.message, "out of memory");
    std::longjmp(manager.jump, 1);
  }
  // Each scanline is decoded straight into its output row, and CMYK rows are converted in place
  // right after, so no staging buffer is needed.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = job.out.pixel(0, int(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (cmyk) cmyk_row_to_rgba(row, job.out.w, cinfo.saw_Adobe_marker != 0);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::optional<PngSamples> read_png_samples(ByteView data, std::string* error) {
  return read_png(data, /*to_rgba8=*/false, error);
}

std::optional<RgbaImage> decode_png_rgba(ByteView data, std::string* error) {
  auto samples = read_png(data, /*to_rgba8=*/true, error);
  if (!samples) return std::nullopt;
  // With to_rgba8, rows are 8-bit, four channels and tightly packed (checked in run_png_read),
  // which is exactly the RgbaImage layout.
  return RgbaImage{samples->w, samples->h, std::move(samples->data)};
}

std::optional<RgbaImage> decode_jpeg_rgba(ByteView data, std::string* error) {
  // Only the first two bytes, the JPEG start-of-image marker, are checked here; libjpeg checks the
  // rest.
  if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8) {
    set_error(error, "not a JPEG file");
    return std::nullopt;
  }
  JpegReadJob job;
  job.src = data;
  if (!run_jpeg_read(job)) {
    set_error(error, job.message);
    return std::nullopt;
  }
  return std::move(job.out);
}

Bytes encode_png(const RgbaImage& image, const PngEncodeOptions& options) {
  return encode_png_pixels(image.px.data(), image.px.size(), image.w, image.h, PNG_COLOR_TYPE_RGB_ALPHA, 4, options);
}

// A8 images are written as single-channel 8-bit grey.
Bytes encode_png(const A8Image& image, const PngEncodeOptions& options) {
  return encode_png_pixels(image.px.data(), image.px.size(), image.w, image.h, PNG_COLOR_TYPE_GRAY, 1, options);
}

}  // namespace neskws
