/*
 * Exercises the scene's on-disk cache and its record serialisation. save_cache writes cached blobs
 * as files named by type and slot, and load_cache reads them back into _cache_images, _cache_fonts
 * and _cache_meta. serialize and deserialize carry the whole scene through one byte record. Each
 * test works in its own scratch folder under the system temp directory and deletes it at the end.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "model/scene.h"

using namespace neskws;
namespace fs = std::filesystem;

namespace {
// Clears anything left by an earlier run but does not create the folder, so save_cache has to
// create it itself.
fs::path fresh_dir(const char* name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  return dir;
}
// Plants files that save_cache would never write, to check how load_cache treats them.
void write(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
}  // namespace

TEST(CacheFiles, SaveAndLoadRoundTrip) {
  const fs::path dir = fresh_dir("visorlab-cache-files");
  Scene a;
  // On load, the last four bytes read little-endian become this image's meta value, 0xE09EC5D5.
  a._cache_images[5] = Bytes{1, 2, 3, 4, 0xD5, 0xC5, 0x9E, 0xE0};
  a._cache_images[127] = Bytes{9, 9, 9, 9};
  a._cache_fonts[2] = to_bytes("SIF2body");
  a.save_cache(dir.string());
  EXPECT_TRUE(fs::exists(dir / "image_5.bin"));
  // Slot 127 holds data yet gets no file.
  EXPECT_FALSE(fs::exists(dir / "image_127.bin"));
  EXPECT_TRUE(fs::exists(dir / "font_2.bin"));

  // A non-numeric slot name and a non-.bin file must be skipped on load. A valid name with a body
  // too short for a CRC still loads.
  write(dir / "image_x.bin", Bytes{1});
  write(dir / "image_7.bin", Bytes{1, 2, 3});
  write(dir / "notes.txt", Bytes{1});
  Scene b;
  b.load_cache(dir.string());
  EXPECT_EQ(b._cache_images.at(5), a._cache_images.at(5));
  EXPECT_EQ(b._cache_meta.at({CACHE_TYPE_IMAGE, 5}), 0xE09EC5D5u);
  EXPECT_EQ(b._cache_meta.at({CACHE_TYPE_IMAGE, 7}), 0u);  // three bytes: no CRC
  const Bytes body = to_bytes("SIF2body");
  EXPECT_EQ(b._cache_fonts.at(2), body);
  // Fonts get zlib's CRC-32 over the whole body rather than their trailing bytes.
  EXPECT_EQ(b._cache_meta.at({CACHE_TYPE_FONT, 2}), static_cast<std::uint32_t>(crc32(0, body.data(), body.size())));
  EXPECT_EQ(b._cache_images.size(), 2u);
  fs::remove_all(dir);
}

TEST(CacheFiles, SaveReplacesWholeFilesAndMissingFolderLoadsNothing) {
  const fs::path dir = fresh_dir("visorlab-cache-replace");
  Scene a;
  a._cache_images[1] = Bytes(100, 7);
  // Saving one slot of one type writes only that file. The second, shorter save must replace the
  // 100-byte file outright rather than leave its tail.
  a.save_cache(dir.string(), 1, CACHE_TYPE_IMAGE);
  a._cache_images[1] = Bytes{1, 2, 3, 4, 5};
  a.save_cache(dir.string(), 1, CACHE_TYPE_IMAGE);
  EXPECT_EQ(fs::file_size(dir / "image_1.bin"), 5u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  Scene b;
  // A folder that does not exist loads nothing and does not throw.
  b.load_cache((dir / "missing").string());
  EXPECT_TRUE(b._cache_images.empty());
  fs::remove_all(dir);
}

TEST(SceneRecord, SerializeRoundTrip) {
  Scene a;
  DrawObject& o = a.ensure_obj(12);
  o.obj_type = OBJ_TYPE_TEXT;
  o.text = "hi";
  o.points = std::vector<Point2>{{1, 2}, {3, 4}};
  o.grad = Gradient{2.5f, 0xFF00FF00, 3, 45.0f};
  o.model_matrix = std::array<float, 16>{};
  a.insert_after(12, DRAW_OBJ_ID_ALL);
  a.animators[4] = Animator{12, 4, 1, 2, 0, 1.5f, 10.0f};
  a._cache_images[3] = Bytes{1, 2, 3};
  a._cache_meta[{3, 3}] = 99;
  a.uploads[{3, 3}] = UploadProgress{3, 3, 10};
  a.brightness = 42;
  a.enabled_devices = {16, 17};
  // One record carries objects, order, animators, cache bytes and meta, upload progress and device
  // fields. deserialize hands back a pointer.
  const Bytes record = a.serialize();
  auto b = Scene::deserialize(record);
  EXPECT_EQ(b->order, a.order);
  EXPECT_EQ(b->objects.at(12).text, "hi");
  EXPECT_EQ(b->objects.at(12).points, a.objects.at(12).points);
  EXPECT_EQ(b->objects.at(12).grad->color2, 0xFF00FF00u);
  EXPECT_EQ(b->animators.at(4).delta, 1.5f);
  EXPECT_EQ(b->_cache_images.at(3), (Bytes{1, 2, 3}));
  EXPECT_EQ(b->_cache_meta.at({3, 3}), 99u);
  EXPECT_EQ(b->uploads.at({3, 3}).bytes_received, 10);
  EXPECT_EQ(b->brightness, 42);
  EXPECT_EQ(b->enabled_devices, a.enabled_devices);
  EXPECT_EQ(b->fonts_active.size(), a.fonts_active.size());
}
