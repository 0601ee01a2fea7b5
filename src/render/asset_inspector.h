#pragma once
// The asset inspector: pictures of the cached assets in a folder (normally "cache"), written into
// its "inspected" sub-folder: image_{slot}.png for every image_{slot}.bin and
// font_{slot}_table.png for every font_{slot}.bin. Reports go to standard output.
#include <filesystem>
#include <optional>
#include <string>

#include "codecs/image.h"
#include "common/bytes.h"
#include "render/font_table.h"

namespace neskws {

// A cached image file as stored: a PNG (with its own samples, packed formats not converted) or a
// JPEG; bytes after the image's end are ignored. Raw packed data ("KYX ") goes to the packed-image
// decoder. Nothing, with the reason in `error`, for anything else.
std::optional<RgbaImage> decode_cached_image_file(ByteView data, std::string* error = nullptr);

// Never throws: every file's failure is reported and the walk goes on.
void inspect_dir(const std::filesystem::path& directory, const FontTableOptions& options = {});

}  // namespace neskws
