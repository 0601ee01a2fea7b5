// The asset cache over the wire: chunked uploads of an image, a font and a geometry, their
// acknowledgements, activation, what the browser is shown, and the cache report after a restart.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "codecs/image.h"
#include "common/util.h"
#include "live_server.h"
#include "parser/draw_command_builders.h"
#include "sim_clients.h"
#include "sim_process.h"

using namespace neskws;
using namespace neskws::testing;
using nlohmann::json;
namespace w = neskws::testing::wire;

namespace {

// Reads the whole file as raw bytes. If the file cannot be opened, the stream fails and the result
// is an empty buffer, so a comparison against expected bytes fails instead of throwing.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An 8x8 blank image with the alpha channel (index 3 of each RGBA pixel) set to 255 on the eight
// diagonal pixels (i, i). Some pixels are opaque and the rest are not, and the encoded PNG stays
// small enough to need several 40-byte chunks.
Bytes small_png() {
  RgbaImage image = RgbaImage::blank(8, 8);
  for (int i = 0; i < 8; ++i) image.pixel(i, i)[3] = 255;
  return encode_png(image);
}

// The stock font is read from the source tree, so the test depends on that file existing; the
// caller asserts it is larger than 100 bytes before using it.
Bytes stock_font() { return read_file(std::filesystem::path(VISORLAB_SOURCE_DIR) / "assets/stock_fonts/stock_slot0_22px.sif2"); }

// One triangle 2 m in front of the viewer.
Bytes triangle_geometry() { return w::geometry_data(3, {-0.1f, -0.1f, -2, 0.1f, -0.1f, -2, 0, 0.1f, -2}, {}, {0, 1, 2}); }

// Hex text lets failure messages show a packet, and lets acknowledgements be compared with short
// literal strings.
std::string hex(const Bytes& b) { return to_hex(b); }

// Reads packets until every wanted one has arrived; returns the ones that were not wanted but
// came in between, so a test can see that nothing else was answered.
std::vector<Bytes> expect_packets(PhoneClient& phone, std::vector<Bytes> wanted) {
  // Collects every packet that is not the next wanted one.
  std::vector<Bytes> others;
  while (!wanted.empty()) {
    auto p = phone.next();
    // An empty result from next() ends the wait and names the first packet still missing. The
    // packets gathered so far are still returned, so the caller's checks run on partial data.
    if (!p) {
      ADD_FAILURE() << "missing " << hex(wanted.front());
      return others;
    }
    // Only the front of `wanted` is compared. The list must therefore be in arrival order: a
    // wanted packet that arrives early lands in `others`, and the loop then waits for it until
    // next() gives up.
    if (*p == wanted.front())
      wanted.erase(wanted.begin());
    else
      others.push_back(*p);
  }
  return others;
}

// Keeps only image and font entries and sorts them by CacheReportItem's ordering. Two reports can
// then be compared regardless of the order the server lists them in, and geometry or other types
// are ignored.
std::vector<CacheReportItem> images_and_fonts(std::vector<CacheReportItem> items) {
  std::erase_if(items, [](const CacheReportItem& i) { return i.type != CACHE_TYPE_IMAGE && i.type != CACHE_TYPE_FONT; });
  std::sort(items.begin(), items.end());
  return items;
}

// Sends a handshake and returns the cache report that follows its acknowledgement.
std::vector<CacheReportItem> handshake_report(PhoneClient& phone) {
  // The handshake payload is the two bytes "hi" with a CRC of 1 appended, split into 64-byte
  // packets.
  phone.send_all(fill_packets(OUT_OPCODE_HANDSHAKE, 0, 0, with_crc(Bytes{'h', 'i'}, 1), 64));
  auto ack = phone.next();
  // EXPECT rather than ASSERT, so a wrong acknowledgement is recorded and the report is still
  // read.
  EXPECT_TRUE(ack && hex(*ack) == "0202000000");
  auto report = phone.next();
  // If the packet after the acknowledgement is not a cache status, an empty list is returned, and
  // the caller's comparisons then report the mismatch.
  if (!report || (*report)[0] != IN_OPCODE_CACHE_STATUS) {
    ADD_FAILURE() << "no cache report after the handshake";
    return {};
  }
  return parse_cache_status(*report);
}

// Linear search for the first entry with this slot and type string ("cached" or "active"). It
// returns nullptr when none matches, and the pointer is valid only while `list` is alive and
// unchanged.
const json* find_entry(const json& list, int slot, const char* type) {
  for (const auto& e : list)
    if (e["slot"] == slot && e["type"] == type) return &e;
  return nullptr;
}

// Members are built in declaration order, so the work directory exists before the server starts
// and is removed only after the server is gone. The uploads are later checked on disk under
// dir.path().
struct LiveCacheTest : ::testing::Test {
  TempWorkDir dir{"visorlab-cache-live"};
  LiveServer server;

  // reset_live_state runs before each test, so state left in this process by an earlier test does
  // not carry over.
  void SetUp() override { reset_live_state(); }
};

}  // namespace

TEST_F(LiveCacheTest, UploadsActivationAndWhatTheBrowserSees) {
  // The image gets a fixed CRC while the font gets its real crc32, so both a given CRC and a
  // computed one pass through the upload path.
  const Bytes png = with_crc(small_png(), 0xCAFEBABE);
  const Bytes font_body = stock_font();
  ASSERT_GT(font_body.size(), 100u);
  const Bytes font = with_crc(font_body, crc32_of(font_body));
  const Bytes geometry = with_crc(triangle_geometry(), 0x01020304);

  PhoneClient phone(server.port());
  // The greeting is read before any upload, so the acknowledgements below are the next packets on
  // the socket.
  phone.greeting();
  // Chunk sizes of 40, 1000 and 16 bytes give each upload a different number of packets, yet only
  // the last chunk of each is acknowledged.
  phone.send_all(fill_packets(OUT_OPCODE_UPLOAD_CACHE, 5, CACHE_TYPE_IMAGE, png, 40));
  phone.send_all(fill_packets(OUT_OPCODE_UPLOAD_CACHE, 9, CACHE_TYPE_FONT, font, 1000));
  phone.send_all(fill_packets(OUT_OPCODE_UPLOAD_CACHE, 11, CACHE_TYPE_GEOMETRY, geometry, 16));
  // One acknowledgement per upload, for its last chunk: STATUS_ACK(32, OK, flags).
  EXPECT_TRUE(expect_packets(phone, {from_hex("0220000503"), from_hex("0220000904"), from_hex("0220000b05")}).empty());
  // The image file holds the bytes exactly as sent, including the CRC that with_crc added, while
  // the font file holds only the body.
  EXPECT_EQ(read_file(dir.path() / "cache/image_5.bin"), png);
  EXPECT_EQ(read_file(dir.path() / "cache/font_9.bin"), font_body);

  // The rectangle uses texture slot 2 with an 8x8 sprite, the text uses font slot 3, and the mesh
  // gets an identity 4x4 matrix. These are the targets of the activations sent next.
  phone.send_all({w::add_object(OBJ_TYPE_RECT_FILLED, 1), w::set_xy(1, 10, 10), w::set_rect(1, 50, 40, 0, 0),
                  w::set_texture(1, 2, 0, 0, 0, 8, 8), w::add_object(OBJ_TYPE_TEXT, 2), w::set_text(2, 3, 16, 0, "hi"),
                  w::set_xy(2, 5, 0), w::set_vec(2, 1, 0, 0, -1), w::add_object(OBJ_TYPE_MESH_3D, 20),
                  w::set_matrix(20, MAT_FLAG_4x4, 0xFFFF, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})});
  // Activations: image 5 -> texture 2, font 9 -> font slot 3, geometry 11 -> object 20.
  phone.send_all({cache_active(5, CACHE_TYPE_IMAGE, true, 2), cache_active(9, CACHE_TYPE_FONT, true, 3),
                  cache_active(11, CACHE_TYPE_GEOMETRY, true, 20)});
  // Unlike the uploads, any extra packets around the activation acknowledgements are not checked
  // here.
  expect_packets(phone, {from_hex("0221008502"), from_hex("0221008943"), from_hex("0221008b94")});

  // The browser socket is given this host string, and texture URLs in its snapshots are built from
  // it, as the textureUrl check below shows.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  BrowserSocket browser(server.port(), "/view", {host});
  json doc;
  // Snapshots arrive repeatedly. This reads up to 300 of them until all three objects are ordered
  // and the mesh has been projected, and it fails at once if the socket yields nothing.
  for (int i = 0; i < 300; ++i) {
    auto next = browser.read_json();
    ASSERT_TRUE(next);
    doc = std::move(*next);
    if (doc["order"].size() == 3 && doc["objects"]["20"].contains("projectedMeshTriangles")) break;
  }
  ASSERT_EQ(doc["order"], (json{1, 2, 20}));
  // The digest is taken over the PNG with its CRC appended, the same bytes that were uploaded. The
  // "active" image entry shows only its first 8 characters.
  const std::string digest = _short_digest(png);
  EXPECT_EQ(doc["objects"]["1"]["textureUrl"], "http://" + host + "/texture/2/" + digest);
  EXPECT_EQ(doc["objects"]["1"]["sprite"], (json{0, 0, 8, 8}));
  const json& anchored = doc["objects"]["2"];
  // The text object is anchored through set_vec, so its x and projected vector come from the
  // server's projection; a tolerance of 0.05 absorbs float rounding.
  EXPECT_NEAR(anchored["x"].get<double>(), 261.94, 0.05);
  EXPECT_NEAR(anchored["projectedVec"][0].get<double>(), 256.94, 0.05);
  EXPECT_NEAR(anchored["projectedVec"][1].get<double>(), 204.62, 0.05);
  EXPECT_EQ(anchored["fontSlot"], 3);
  const json& mesh = doc["objects"]["20"];
  EXPECT_EQ(mesh["vertices3d"].size(), 9u);
  ASSERT_EQ(mesh["projectedMeshTriangles"].size(), 1u);
  EXPECT_EQ(mesh["projectedMeshTriangles"][0][3], 255);

  // "cached" entries are keyed by the upload slot (5), and "active" entries by the slot they were
  // activated into (2 for the texture, 3 for the font).
  const json* cached = find_entry(doc["images"], 5, "cached");
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["size"], png.size());
  const json* active = find_entry(doc["images"], 2, "active");
  ASSERT_TRUE(active);
  EXPECT_EQ((*active)["digest"], digest.substr(0, 8));
  ASSERT_TRUE(find_entry(doc["fonts"], 9, "cached"));
  // The cached font's size is the body size, while the upload record below counts font.size(),
  // which includes the appended CRC.
  EXPECT_EQ((*find_entry(doc["fonts"], 9, "cached"))["size"], font_body.size());
  ASSERT_TRUE(find_entry(doc["fonts"], 3, "active"));
  // A set of (type, received bytes) pairs makes the check independent of the order of the uploads
  // list. Every upload must also report done.
  std::set<std::pair<int, long long>> uploads;
  for (const auto& u : doc["uploads"]) {
    EXPECT_EQ(u["done"], true);
    uploads.insert({u["type"].get<int>(), u["recv"].get<long long>()});
  }
  EXPECT_EQ(uploads, (std::set<std::pair<int, long long>>{{CACHE_TYPE_IMAGE, static_cast<long long>(png.size())},
                                                          {CACHE_TYPE_FONT, static_cast<long long>(font.size())},
                                                          {CACHE_TYPE_GEOMETRY, static_cast<long long>(geometry.size())}}));

  // The fallback endpoint takes its addresses from the Host header too.
  struct Case {
    const char* request;
    std::string prefix;
  };
  const Case cases[] = {
      {"GET /api/scene_snapshot HTTP/1.1\r\nHost: example.test:9999\r\n\r\n", "http://example.test:9999/texture/2/"},
      {"GET /api/scene_snapshot HTTP/1.1\r\nHost: example.test\r\n\r\n", "http://example.test:8765/texture/2/"},
      {"GET /api/scene_snapshot HTTP/1.0\r\n\r\n", "http://127.0.0.1:8765/texture/2/"},
  };
  // Each case opens its own connection and sends the request text exactly as written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpTestClient http(server.port());
    const auto r = http.raw(c.request);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(json::parse(r.body)["objects"]["1"]["textureUrl"], c.prefix + digest);
  }
  HttpTestClient http(server.port());
  const auto debug = http.get("/debug/snapshot");
  ASSERT_EQ(debug.status, 200);
  const json summary = json::parse(debug.body);
  EXPECT_EQ(summary["success"], true);
  EXPECT_EQ(summary["order_count"], 3);
  EXPECT_EQ(summary["objects_count"], 3);
  EXPECT_EQ(summary["sample_order"], (json{1, 2, 20}));
  EXPECT_EQ(summary["sample_objects"]["1"]["textureUrl"], "http://127.0.0.1:8765/texture/2/" + digest);
  // The snapshot reports a viewport width of 640.
  EXPECT_EQ(summary["viewport"]["w"], 640);
}

#ifdef VISORLAB_BIN
// Built only when the simulator binary path is defined. It runs two real processes, one after the
// other, in the same work directory.
TEST(CacheRestart, ReportListsTheSameSlotsAndCrcs) {
  TempWorkDir dir("visorlab-cache-restart");
  const Bytes font_body = stock_font();
  const Bytes png = with_crc(small_png(), 0xCAFEBABE);
  const Bytes font = with_crc(font_body, crc32_of(font_body));  // as a phone computes it
  std::vector<CacheReportItem> before;
  {
    SimulatorProcess sim(VISORLAB_BIN, dir.path(), "run1.log");
    PhoneClient phone(sim.port());
    phone.greeting();
    phone.send_all(fill_packets(OUT_OPCODE_UPLOAD_CACHE, 5, CACHE_TYPE_IMAGE, png, 100));
    phone.send_all(fill_packets(OUT_OPCODE_UPLOAD_CACHE, 9, CACHE_TYPE_FONT, font, 700));
    // A second copy of the image goes to slot 127. Checks below expect no file for it and no
    // report entry after the restart.
    phone.send_all(fill_packets(OUT_OPCODE_UPLOAD_CACHE, 127, CACHE_TYPE_IMAGE, png, 100));
    // The geometry carries CRC 7 and is expected in the first run's report but not after the
    // restart.
    phone.send_all(fill_packets(OUT_OPCODE_UPLOAD_CACHE, 11, CACHE_TYPE_GEOMETRY, with_crc(triangle_geometry(), 7), 64));
    // Acknowledgements are expected in upload order, since expect_packets matches them front to
    // back.
    expect_packets(phone, {from_hex("0220000503"), from_hex("0220000904"), from_hex("0220007f03"), from_hex("0220000b05")});
    before = handshake_report(phone);
    sim.stop();
  }
  // This list is compared with images_and_fonts(greeting), which is sorted, so it must already be
  // in CacheReportItem order.
  const std::vector<CacheReportItem> expected_before = {{5, CACHE_TYPE_IMAGE, 0xCAFEBABE},
                                                         {9, CACHE_TYPE_FONT, crc32_of(font_body)}};
  // The handshake's report also lists the stock fonts; the greeting lists uploads only.
  for (const auto& item : expected_before)
    EXPECT_NE(std::find(before.begin(), before.end(), item), before.end()) << item.slot;
  // Before the restart the geometry is listed in the report with the CRC it was uploaded with.
  EXPECT_NE(std::find(before.begin(), before.end(), CacheReportItem{11, CACHE_TYPE_GEOMETRY, 7}), before.end());
  // No file is written for slot 127 even though its upload was acknowledged.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache/image_127.bin"));

  // A separate log name keeps the first run's log, since each start truncates its log file. The
  // new process reads the cache folder the first one left.
  SimulatorProcess again(VISORLAB_BIN, dir.path(), "run2.log");
  PhoneClient phone(again.port());
  // This time the greeting's cache items are compared directly, without a handshake first.
  const std::vector<CacheReportItem> greeting = phone.greeting();
  EXPECT_EQ(images_and_fonts(greeting), expected_before);
  const std::vector<CacheReportItem> after = handshake_report(phone);
  // On failure the second simulator's log is printed to show what it loaded.
  EXPECT_EQ(images_and_fonts(after), images_and_fonts(before)) << again.output();
  // Nothing the second process reports may come from slot 127 or be a geometry.
  for (const auto& item : after) {
    EXPECT_NE(item.slot, 127);
    EXPECT_NE(item.type, CACHE_TYPE_GEOMETRY);  // geometries live in memory only
  }
}
#endif
