/*
 * Tests the cache upload path: chunked fill packets carrying images, fonts and geometries are
 * stored in the scene's caches, written under cache/ in the working directory, acknowledged, and
 * later activated into texture, font or object slots. TempCwd gives each test that writes files
 * its own directory, which is removed again when the test ends. upload cuts a payload into packets
 * with a flags header and a chunk index whose top bit marks the last chunk, and with_crc appends
 * the four trailing bytes that the scene keeps as metadata.
 */
#include <filesystem>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "codecs/stock_fonts.h"
#include "parser_fixture.h"

using namespace neskws;
using namespace neskws::testing;

namespace {

// Runs a test body inside a fresh temporary working directory.
struct TempCwd {
  // Captured before the constructor body changes directory, so the destructor can return there
  // before deleting the temporary tree.
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::path dir;
  explicit TempCwd(const char* name) : dir(std::filesystem::temp_directory_path() / name) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
  }
  ~TempCwd() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
};

// Appends the value little-endian; the tests pass arbitrary numbers and check that the scene keeps
// them, not a computed checksum.
Bytes with_crc(Bytes body, std::uint32_t crc) {
  for (int k = 0; k < 4; ++k) body.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  return body;
}

// Fill packets with the 16-bit flags header, cut into chunks of at most chunk bytes.
Bytes upload(int op, int slot, int type, const Bytes& payload, std::size_t chunk = 4000) {
  Bytes out;
  // Slot in the low byte, type in the high byte of the 16-bit header.
  const int flags = slot | type << 8;
  std::size_t index = 0;
  // The index == 0 term makes an empty payload still produce one packet, with length 0 and the
  // last-chunk bit set.
  for (std::size_t pos = 0; pos < payload.size() || index == 0; pos += chunk, ++index) {
    const std::size_t n = std::min(chunk, payload.size() - pos);
    const bool last = pos + n >= payload.size();
    // For 1000 bytes in chunks of 300 the indexes are 0, 1, 2 and then 3 with the last bit, that
    // is 0x8003, carrying the final 100 bytes.
    const int idx_field = static_cast<int>(index) | (last ? 0x8000 : 0);
    Bytes head{static_cast<std::uint8_t>(op), static_cast<std::uint8_t>(flags & 0xFF),
               static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(idx_field & 0xFF),
               static_cast<std::uint8_t>(idx_field >> 8), static_cast<std::uint8_t>(n & 0xFF),
               static_cast<std::uint8_t>(n >> 8)};
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos),
               payload.begin() + static_cast<std::ptrdiff_t>(pos + n));
    if (last) break;
  }
  return out;
}

// Starts with the eight-byte PNG signature and pads with 0x42; the activation test expects this
// prefix to be recognised as image/png.
Bytes png_like(std::size_t n) {
  Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  b.resize(n, 0x42);
  return b;
}

}  // namespace

TEST(CacheUploads, ImageUploadStoresSavesAndAcknowledges) {
  TempCwd cwd("visorlab-upload-image");
  ParserFixture f;
  // 996 bytes plus the four-byte CRC make the 1000 bytes that bytes_received and total_bytes
  // report.
  const Bytes payload = with_crc(png_like(996), 0xCAFEBABE);
  f.feed(upload(32, 5, 3, payload, 300));
  EXPECT_EQ(f.acks(), std::vector<Bytes>{from_hex("0220000503")});  // only the last chunk is answered
  ASSERT_TRUE(f.scene._cache_images.contains(5));
  EXPECT_EQ(f.scene._cache_images.at(5), payload);
  // Metadata is keyed by type then slot and holds the trailing four bytes read as a little-endian
  // number.
  EXPECT_EQ(f.scene._cache_meta.at({3, 5}), 0xCAFEBABEu);
  const auto& rec = f.scene.uploads.at({3, 5});
  EXPECT_TRUE(rec.is_done);
  EXPECT_EQ(rec.bytes_received, 1000);
  EXPECT_EQ(rec.total_bytes, 1000);
  std::ifstream file("cache/image_5.bin", std::ios::binary);
  const Bytes on_disk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, payload);

  // Slot 127 lives in memory only and is never reported.
  f.feed(upload(32, 127, 3, payload));
  EXPECT_TRUE(f.scene._cache_images_np.has_value());
  EXPECT_FALSE(std::filesystem::exists("cache/image_127.bin"));
  // Drains the acks of the slot 127 upload so the next call returns only the report.
  f.acks();
  f.feed_hex("010900");
  const Bytes report = f.acks().at(0);
  // Walks the report in six-byte steps from offset 4 and requires that no step names slot 127.
  for (std::size_t k = 4; k < report.size(); k += 6) EXPECT_NE(report[k], 127);
}

TEST(CacheUploads, TypeGuessingAndFontHint) {
  TempCwd cwd("visorlab-upload-guess");
  ParserFixture f;
  Bytes font = to_bytes("SIF2 ~ fonts/body-22.sif2 trailing");
  // The 8-bit flags header carries no type.
  Bytes packet{32, 9, 0x00, 0x80};
  const Bytes payload = with_crc(font, 1);
  packet.push_back(static_cast<std::uint8_t>(payload.size()));
  packet.push_back(0);
  packet.insert(packet.end(), payload.begin(), payload.end());
  f.scene.report_fw_version[0] = 34;
  f.feed(packet);
  ASSERT_TRUE(f.scene._cache_fonts.contains(9));
  EXPECT_EQ(f.scene._cache_fonts.at(9), font);
  EXPECT_TRUE(f.scene._cache_meta.contains({4, 9}));
  // The path text after the tilde, up to the next space, becomes the font parameter for slot 9.
  EXPECT_EQ(f.scene.font_params.at(9), "fonts/body-22.sif2");
  EXPECT_TRUE(std::filesystem::exists("cache/font_9.bin"));
}

TEST(CacheUploads, HandshakeAnswersWithReport) {
  ParserFixture f;
  // A three-byte handshake on opcode 2 gives two replies: an acknowledgement and then a cache
  // status report.
  f.feed(upload(2, 0, 0, from_hex("010203")));
  const auto acks = f.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0], from_hex("0202010000"));
  EXPECT_EQ(acks[1][0], IN_OPCODE_CACHE_STATUS);
  // The third report byte counts entries: one for the handshake state plus one per stock font
  // slot.
  EXPECT_EQ(acks[1][2], 1 + get_stock_font_slots().size());
}

TEST(CacheUploads, ActivationOfImagesFontsAndGeometries) {
  TempCwd cwd("visorlab-upload-activate");
  ParserFixture f;
  // A non-persistent image activated before it arrives waits for the next upload.
  f.feed_hex("217f03010200");
  EXPECT_EQ(f.acks(), std::vector<Bytes>{from_hex("022100ff02")});
  EXPECT_FALSE(f.scene.textures_active.count(2));
  const Bytes image = with_crc(png_like(20), 7);
  f.feed(upload(32, 127, 3, image));
  // Completing a slot 127 upload fills the activation left pending above.
  ASSERT_TRUE(f.scene.textures_active.count(2));
  EXPECT_EQ(*f.scene.textures_active.at(2), image);
  EXPECT_EQ(f.scene.textures_active_meta.at(2).second, "image/png");
  // The upload record is kept under the target slot 2 rather than the source slot 127.
  EXPECT_TRUE(f.scene.uploads.count({3, 2}));

  // Type 0 prefers the font when a slot holds both.
  f.feed(upload(32, 6, 3, with_crc(png_like(20), 8)));
  f.feed(upload(32, 6, 4, with_crc(to_bytes("SIF2abcd"), 9)));
  f.acks();
  f.feed_hex("210600010300");
  EXPECT_EQ(*f.scene.fonts_active.at(3), to_bytes("SIF2abcd"));
  EXPECT_EQ(f.acks(), std::vector<Bytes>{from_hex("0221008643")});
  f.feed_hex("210604000300");  // deactivate font slot 3
  EXPECT_FALSE(f.scene.fonts_active.count(3));
  // Deactivation removes the font but keeps slot 6 mapped to target 3.
  EXPECT_EQ(f.scene.cache_to_target.at(6), std::vector<int>{3});

  // Geometry to a missing object is acknowledged anyway.
  Bytes mesh = from_hex("0300" "0300");
  for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) {
    std::uint8_t raw[4];
    std::memcpy(raw, &v, 4);
    mesh.insert(mesh.end(), raw, raw + 4);
  }
  mesh.insert(mesh.end(), {0, 0, 1, 0, 2, 0});
  // A zero CRC is appended because the cached geometry reader treats the last four bytes as a
  // checksum and drops them.
  f.feed(upload(32, 8, 5, with_crc(mesh, 0)));
  f.acks();
  f.feed_hex("2108050163 00");
  EXPECT_EQ(f.acks(), std::vector<Bytes>{from_hex("02210088a3")});  // target 0x63 keeps 6 bits; geometry offset 2
  f.scene.ensure_obj(0x63);
  // Once the object exists the same activation fills its mesh.
  f.feed_hex("210805016300");
  const DrawObject& obj = f.scene.objects.at(0x63);
  ASSERT_TRUE(obj.vertices3d);
  EXPECT_EQ(obj.vertices3d->size(), 9u);
  ASSERT_TRUE(obj.mesh_face_normals);
  // Vertices (0,0,0), (1,0,0), (0,1,0) in that order give the face normal (0,0,1), so its third
  // component is 1.
  EXPECT_FLOAT_EQ((*obj.mesh_face_normals)[2], 1.0f);
}

TEST(CacheUploads, ReplayWritesNoFiles) {
  TempCwd cwd("visorlab-upload-replay");
  ParserFixture f;
  // Replay applies the upload to the scene but writes nothing under cache/.
  EXPECT_TRUE(f.parser.replay_feed(upload(32, 5, 3, with_crc(png_like(20), 1))));
  EXPECT_TRUE(f.scene._cache_images.contains(5));
  EXPECT_FALSE(std::filesystem::exists("cache/image_5.bin"));
}
