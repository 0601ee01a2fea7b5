// The images the dashboard fetches, over the real server: textures (static, packed, video,
// placeholder), text images with their offsets and ETags, and cache previews.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codecs/image.h"
#include "codecs/packed_image.h"
#include "codecs/test_images_fixtures.h"
#include "common/util.h"
#include "live_server.h"
#include "model/protocol.h"
#include "render/test_fonts.h"
#include "server/test_client.h"
#include "server/texture_service.h"
#include "server/video_decode.h"

extern char** environ;

using namespace neskws;
using namespace neskws::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Cache-Control expected on every response addressed by content digest (static textures, a stopped
// stream's last frame, text images and their 304 answers); dynamic and user slots expect
// "no-store" instead.
const char* kImmutable = "public, max-age=31536000, immutable";

// Copies the string body into Bytes so it compares directly with encoded images and with the
// server's stored PNGs.
Bytes body_bytes(const ClientResponse& r) { return Bytes(r.body.begin(), r.body.end()); }

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector because the
// stream simply yields nothing.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parent directories are made first so writes into cache/inspected work in a fresh work directory;
// trunc replaces earlier content, which the preview test relies on when it overwrites a stored
// preview.
void write_file(const fs::path& path, const Bytes& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Percent-encodes each byte outside the unreserved set with uppercase hex, e.g. "A A" becomes
// "A%20A", so a space reaches the text endpoint inside t instead of breaking the query.
std::string url_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Walks px four bytes at a time, so it relies on blank() sizing px as w * h * 4 RGBA bytes.
RgbaImage solid_image(int w, int h, Rgba8 c) {
  RgbaImage img = RgbaImage::blank(w, h);
  for (std::size_t i = 0; i < img.px.size(); i += 4) {
    img.px[i] = c.r;
    img.px[i + 1] = c.g;
    img.px[i + 2] = c.b;
    img.px[i + 3] = c.a;
  }
  return img;
}

// Appends four trailing bytes as an upload's CRC would be; the tests expect the server to drop
// exactly these four from PNG and JPEG bodies but never from bytes of unknown kind.
Bytes with_crc(Bytes data) {
  data.insert(data.end(), {0x11, 0x22, 0x33, 0x44});
  return data;
}

// Makes `bytes` the active texture of a slot, as an activation does.
void activate_texture(int slot, const Bytes& bytes) {
  // Bytes and meta change under one scene lock so a concurrent request never pairs one image's
  // bytes with another's digest or MIME type; the digest is what the URL must carry.
  SceneLock lock(STATE.scene.lock);
  STATE.scene.textures_active[slot] = share_bytes(bytes);
  STATE.scene.textures_active_meta[slot] = {_short_digest(bytes), _mime_from_image_bytes(bytes)};
}

// Runs a program with an argument vector (no shell), output discarded; its exit status, or -1
// when it could not start or ran longer than the timeout.
int run_program(const std::vector<std::string>& args, std::chrono::seconds timeout = 30s) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // stdin, stdout and stderr all go to /dev/null so the child never waits for input and prints
  // nothing into the test log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // A nonzero rc means the spawn itself failed; it is reported as -1, which callers treat like a
  // missing tool.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  // Polls with WNOHANG every 10 ms instead of blocking so a hung child can be killed at the
  // deadline; a child ended by a signal also reports -1.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The blocking waitpid after SIGKILL reaps the child so no zombie is left behind.
  return -1;
}

// Five 64 x 48 frames of a test pattern (MPEG-1 allows only the standard frame rates) as an MPEG-1 video elementary stream, made once per
// process with the Debian ffmpeg tool; empty when the tool is missing.
const Bytes& mpeg1_clip() {
  // call_once runs ffmpeg at most once per process; a failed run leaves clip empty for every later
  // call, which the video tests turn into a skip.
  static Bytes clip;
  static std::once_flag once;
  std::call_once(once, [] {
    // The process id in the name keeps parallel test processes from overwriting each other's
    // output.
    const fs::path out = fs::temp_directory_path() / fmt::format("visorlab-clip-{}.m1v", ::getpid());
    const int rc = run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=64x48:rate=25", "-frames:v", "5", "-c:v", "mpeg1video", "-f",
                                "mpeg1video", out.string()});
    // Only a zero exit status reads the file; the output is removed either way, and the error_code
    // overload keeps a failed removal from throwing.
    if (rc == 0) clip = read_file(out);
    std::error_code ec;
    fs::remove(out, ec);
  });
  return clip;
}

// The clip's last frame as the ffmpeg tool decodes it (it rewrites one file per frame).
const std::optional<RgbaImage>& clip_last_frame() {
  // Same once-only pattern as mpeg1_clip; frame stays empty when ffmpeg fails or its PNG does not
  // decode.
  static std::optional<RgbaImage> frame;
  static std::once_flag once;
  std::call_once(once, [] {
    const fs::path dir = fs::temp_directory_path() / fmt::format("visorlab-clip-frames-{}", ::getpid());
    fs::create_directories(dir);
    write_file(dir / "clip.m1v", mpeg1_clip());
    // With image2 and "-update 1" every decoded frame overwrites the single last.png, so what
    // remains is the final frame, the reference for the server's newest frame.
    if (run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", (dir / "clip.m1v").string(), "-f",
                     "image2", "-update", "1", (dir / "last.png").string()}) == 0)
      frame = decode_png_rgba(read_file(dir / "last.png"));
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  return frame;
}

// Mean absolute difference per RGBA byte; unequal sizes return 1e9 so any threshold fails.
// Example: two 1 x 1 images differing by 4 in one channel give 4 / 4 = 1.0.
double mean_abs_difference(const RgbaImage& a, const RgbaImage& b) {
  if (a.w != b.w || a.h != b.h) return 1e9;
  double sum = 0.0;
  for (std::size_t i = 0; i < a.px.size(); ++i) sum += std::abs(int{a.px[i]} - int{b.px[i]});
  return sum / static_cast<double>(a.px.size());
}

// Empty when the body is not a decodable PNG.
std::optional<RgbaImage> png_of(const ClientResponse& r) { return decode_png_rgba(body_bytes(r)); }

// Each test gets its own temporary working directory, live server and HTTP client; http is built
// from server.port(), so the members must stay in this order.
struct ImageServiceTest : ::testing::Test {
  TempWorkDir dir{"visorlab-image-service"};
  LiveServer server;
  HttpTestClient http{server.port()};

  // STATE is global and shared with the server, so the scene is reset under its lock before each
  // test to drop textures, fonts and video state from earlier tests.
  void SetUp() override {
    SceneLock lock(STATE.scene.lock);
    STATE.scene.reset(false);
  }
};

}  // namespace

TEST_F(ImageServiceTest, StaticTextureByDigestWithImmutableCaching) {
  const Bytes first = with_crc(encode_png(solid_image(3, 2, {255, 0, 0, 255})));
  activate_texture(4, first);
  const std::string d1 = _short_digest(first);

  auto r = http.get("/texture/4/" + d1);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  // The digest in the URL is of the bytes with the CRC, while the body leaves it out.
  EXPECT_EQ(body_bytes(r), Bytes(first.begin(), first.end() - 4));  // without the upload CRC
  EXPECT_EQ(r.header("Cache-Control"), kImmutable);
  EXPECT_EQ(r.header("ETag"), "\"" + d1 + "\"");

  // The slot's image is replaced: the old URL is outdated, the new one serves the new image.
  const Bytes second = with_crc(encode_png(solid_image(5, 5, {0, 0, 255, 255})));
  activate_texture(4, second);
  const std::string d2 = _short_digest(second);
  EXPECT_EQ(http.get("/texture/4/" + d1).status, 404);
  r = http.get("/texture/4/" + d2);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(png_of(r)->w, 5);
  EXPECT_EQ(r.header("ETag"), "\"" + d2 + "\"");

  struct Case {
    std::string target;
    int status;
  };
  // Wrong slot, digest with an extra character, a slot number beyond int range, a non-numeric slot
  // (422, a validation failure) and no digest segment at all.
  const Case refused[] = {{"/texture/9/" + d2, 404},
                          {"/texture/4/" + d2 + "0", 404},
                          {"/texture/99999999999/abc", 404},
                          {"/texture/four/" + d2, 422},
                          {"/texture/4", 404}};
  for (const auto& c : refused) EXPECT_EQ(http.get(c.target).status, c.status) << c.target;
}

TEST_F(ImageServiceTest, TexturesInOtherFormats) {
  // A packed RGB332 image: grey samples marked by the "edXX" chunk, converted for the browser.
  A8Image samples = A8Image::blank(2, 1);
  // In RGB332 0xE0 sets the three red bits and 0x03 the two blue bits, which the checks below
  // expect widened to 255, 0, 0 and 0, 0, 255.
  samples.px = {0xE0, 0x03};  // pure red, pure blue
  const Bytes packed =
      with_crc(test::with_chunk_after_ihdr(encode_png(samples), test::png_chunk("edXX", ByteView{})));
  activate_texture(10, packed);
  auto r = http.get("/texture/10/" + _short_digest(packed));
  ASSERT_EQ(r.status, 200);
  auto img = png_of(r);
  ASSERT_TRUE(img);
  EXPECT_EQ((std::array<int, 4>{img->px[0], img->px[1], img->px[2], img->px[3]}), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ((std::array<int, 4>{img->px[4], img->px[5], img->px[6], img->px[7]}), (std::array<int, 4>{0, 0, 255, 255}));

  // A JPEG is passed on without its CRC; bytes of no known kind are passed on unchanged.
  const Bytes jpeg = with_crc(test::write_jpeg(2, 2, 3, JCS_RGB, Bytes(12, 128)));
  activate_texture(11, jpeg);
  r = http.get("/texture/11/" + _short_digest(jpeg));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(body_bytes(r), Bytes(jpeg.begin(), jpeg.end() - 4));
  // Six bytes that match no image kind: no CRC is stripped and the type falls back to
  // application/octet-stream.
  const Bytes odd{1, 2, 3, 4, 5, 6};
  activate_texture(12, odd);
  r = http.get("/texture/12/" + _short_digest(odd));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(body_bytes(r), odd);
}

TEST_F(ImageServiceTest, DynamicSlotsWithoutAnImageGetTheTransparentPixel) {
  {
    SceneLock lock(STATE.scene.lock);
    // A video slot ignores the digest (v1 is not one) and is served from its stored stream; 5000
    // bytes of 0x47 yield no decodable picture.
    STATE.scene.video_texture_slots.insert(3);
    STATE.scene.video_stream_by_slot[3] = Bytes(5000, 0x47);  // no picture in it
  }
  activate_texture(3, Bytes{0, 0, 1, 0xB3, 9, 9});
  const auto r = http.get("/texture/3/v1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The placeholder is 68 bytes; the checks below tie it to transparent_pixel_png(), a 1 x 1 pixel
  // with all four channels 0, with its own digest as ETag.
  ASSERT_EQ(r.body.size(), 68u);
  const Bytes placeholder = body_bytes(r);
  EXPECT_EQ(placeholder, Bytes(transparent_pixel_png().begin(), transparent_pixel_png().end()));
  EXPECT_EQ(r.header("ETag"), "\"" + _short_digest(placeholder) + "\"");
  auto img = decode_png_rgba(placeholder);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->w, 1);
  EXPECT_EQ(img->h, 1);
  EXPECT_EQ(img->px, (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // A user texture accepts any digest and is never cached by the browser.
  const Bytes user = encode_png(solid_image(2, 2, {9, 9, 9, 255}));
  activate_texture(20, with_crc(user));
  {
    SceneLock lock(STATE.scene.lock);
    // Registering slot 20 as a user texture makes any path digest work and switches caching to
    // no-store; the body is the PNG without the CRC carried by the active bytes.
    STATE.scene.user_textures[20] = UserTexture{20};
  }
  const auto u = http.get("/texture/20/anything");
  ASSERT_EQ(u.status, 200);
  EXPECT_EQ(u.header("Cache-Control"), "no-store");
  EXPECT_EQ(body_bytes(u), user);
}

TEST_F(ImageServiceTest, VideoStreamFromThePhoneYieldsAPngFrame) {
  const Bytes& clip = mpeg1_clip();
  if (clip.empty()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  // Each half's length goes into a 16-bit field below, so it must stay under 65536; a clip under
  // 60000 bytes guarantees that.
  ASSERT_LT(clip.size(), 60000u);
  const int slot = 7;
  WsTestClient phone(server.port(), "/ws");
  // Two payloads: the stream's start (with the start flag) and the rest.
  const std::size_t cut = clip.size() / 2;
  const Bytes parts[] = {Bytes(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(cut)),
                         Bytes(clip.begin() + static_cast<std::ptrdiff_t>(cut), clip.end())};
  for (int i = 0; i < 2; ++i) {
    // The low bits carry the slot; 0x8000 marks only the first payload as the stream's start.
    const int flags = slot | (i == 0 ? 0x8000 : 0);
    const Bytes& p = parts[i];
    // Little-endian layout: opcode, the 16-bit flags, the two bytes 0x00 0x80, the 16-bit payload
    // length, then the payload itself.
    Bytes cmd{OUT_OPCODE_UPLOAD_VIDEO, static_cast<std::uint8_t>(flags & 0xFF), static_cast<std::uint8_t>(flags >> 8),
              0x00, 0x80, static_cast<std::uint8_t>(p.size() & 0xFF), static_cast<std::uint8_t>(p.size() >> 8)};
    cmd.insert(cmd.end(), p.begin(), p.end());
    phone.send_binary(cmd);
    // Ticks and other messages are skipped until this exact status ack arrives; waiting per
    // payload ensures the whole stream is stored before the HTTP request.
    const Bytes want = make_in_status_ack(OUT_OPCODE_UPLOAD_VIDEO, ERROR_OK, flags);
    bool acked = false;
    while (!acked) {
      auto m = phone.read(5s);
      ASSERT_TRUE(m) << "no acknowledgement of payload " << i;
      acked = m->binary && m->data == want;
    }
  }
  const auto r = http.get("/texture/7/v2");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  auto frame = png_of(r);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->w, 64);
  EXPECT_EQ(frame->h, 48);
  // The newest frame: what the ffmpeg tool shows last (colour conversion may differ a little).
  ASSERT_TRUE(clip_last_frame());
  // A mean under 0.25 per byte allows small colour-conversion differences between the server's
  // decoder and ffmpeg.
  EXPECT_LT(mean_abs_difference(*frame, *clip_last_frame()), 0.25);
  SceneLock lock(STATE.scene.lock);
  // The served PNG is also kept per slot in the scene, byte for byte.
  ASSERT_TRUE(STATE.scene.video_decoded_png_by_slot.contains(slot));
  EXPECT_EQ(*STATE.scene.video_decoded_png_by_slot.at(slot), body_bytes(r));
}

TEST_F(ImageServiceTest, VideoDecodesAreRateLimitedAndNeverWaitForABusySlot) {
  const Bytes& clip = mpeg1_clip();
  if (clip.empty()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  const int slot = 6;
  const Bytes previous = encode_png(solid_image(1, 1, {255, 0, 0, 255}));
  {
    SceneLock lock(STATE.scene.lock);
    STATE.scene.video_texture_slots.insert(slot);
    STATE.scene.video_stream_by_slot[slot] = clip;
    STATE.scene.video_decoded_png_by_slot[slot] = share_bytes(previous);
    // A decode "just happened": the previous frame is served without a new one.
    STATE.scene.video_http_decode_last_ms_by_slot[slot] = monotonic_time() * 1000.0 + 1e9;
  }
  activate_texture(slot, clip);
  EXPECT_EQ(body_bytes(http.get("/texture/6/v5")), previous);

  {
    SceneLock lock(STATE.scene.lock);
    // With the time set to 0 the rate limit passes; only the slot's decode lock, held below, can
    // still stop a decode.
    STATE.scene.video_http_decode_last_ms_by_slot[slot] = 0.0;  // long ago
  }
  {
    // Another request is decoding this slot: the previous frame comes back at once.
    std::lock_guard busy(_vid_decode_lock(slot));
    EXPECT_EQ(body_bytes(http.get("/texture/6/v6")), previous);
    SceneLock lock(STATE.scene.lock);
    // The timestamp is unchanged, showing no decode ran while the slot was busy.
    EXPECT_EQ(STATE.scene.video_http_decode_last_ms_by_slot.at(slot), 0.0);
  }
  // Lock released and limit passed: a real decode runs, giving a 64-wide frame, a fresh timestamp
  // and a stored PNG equal to the body.
  const auto r = http.get("/texture/6/v7");
  auto frame = png_of(r);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->w, 64);
  SceneLock lock(STATE.scene.lock);
  EXPECT_GT(STATE.scene.video_http_decode_last_ms_by_slot.at(slot), 0.0);
  EXPECT_EQ(*STATE.scene.video_decoded_png_by_slot.at(slot), body_bytes(r));
}

TEST_F(ImageServiceTest, StoppedStreamShowsItsLastFrameUntilAnImageReplacesIt) {
  const Bytes last_frame = encode_png(solid_image(4, 4, {0, 255, 0, 255}));
  // A non-image payload while a decoded frame is still stored for slot 8: its digest URL serves
  // that frame, cached as immutable because the digest fixes the content.
  const Bytes stop_payload{0x00, 0x00, 0x01, 0x00, 0x42, 0x42};
  activate_texture(8, stop_payload);
  {
    SceneLock lock(STATE.scene.lock);
    STATE.scene.video_decoded_png_by_slot[8] = share_bytes(last_frame);
  }
  auto r = http.get("/texture/8/" + _short_digest(stop_payload));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_bytes(r), last_frame);
  EXPECT_EQ(r.header("Cache-Control"), kImmutable);

  const Bytes image = with_crc(encode_png(solid_image(6, 6, {0, 0, 255, 255})));
  // A real image replaces the stopped stream: the body is that PNG without its CRC, no longer the
  // stored frame.
  activate_texture(8, image);
  r = http.get("/texture/8/" + _short_digest(image));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_bytes(r), Bytes(image.begin(), image.end() - 4));
}

namespace {

// One text request and its expected result: image size in pixels and the offset headers exactly as
// the server formats them.
struct TextCase {
  std::string query;
  int w, h;
  std::string dx, dy;
};

}  // namespace

TEST_F(ImageServiceTest, TextImagesWithOffsetsByAlignmentAndScale) {
  const Bytes font = small_test_font_bytes();
  {
    SceneLock lock(STATE.scene.lock);
    STATE.scene.fonts_active[2] = share_bytes(font);
  }
  // A: 4 x 6 at (1, 2) advance 6; C: 3 x 5 at (-1, 0) advance 4; space advance 3.
  const TextCase cases[] = {
      {"t=AC", 8, 8, "0.0", "0.0"},
      {"t=AC&a=1", 7, 8, "-4.0", "0.0"},
      {"t=AC&a=2", 9, 8, "-9.0", "0.0"},
      {"t=AC&s=2", 16, 16, "0.0", "0.0"},
      {"t=AC&s=2&a=2", 18, 16, "-18.0", "0.0"},
      {"t=AC&s=2.0&a=5", 14, 16, "-8.0", "-10.0"},
      {"t=" + url_encode("A A"), 14, 8, "0.0", "0.0"},
      {"t=C&s=1.25", 4, 6, "-1.25", "0.0"},
      {"t=AC&s=-3", 8, 8, "0.0", "0.0"},  // a scale <= 0 counts as 1
  };
  // Example for t=AC at scale 1: A covers x 1..5 and y 2..8, C starts at pen 6 - 1 = 5 and covers
  // x 5..8, y 0..5, giving 8 x 8 from the origin; in "A A" the second A starts at 6 + 3 + 1 = 10
  // and ends at 14.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = http.get("/text/2?" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    EXPECT_EQ(r.header("X-Text-Offset-X"), c.dx);
    EXPECT_EQ(r.header("X-Text-Offset-Y"), c.dy);
    EXPECT_EQ(r.header("Cache-Control"), kImmutable);
    auto img = png_of(r);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->w, c.w);
    EXPECT_EQ(img->h, c.h);
  }
  // The colour comes from c (ARGB); the ETag names the font version, scale, alignment, colour and text.
  const auto r = http.get("/text/2?t=AC&s=2&a=1&c=4278190335");
  ASSERT_EQ(r.status, 200);
  auto img = png_of(r);
  ASSERT_TRUE(img);
  const std::uint8_t* p = img->pixel(2, 4);  // A's box starts at the image's left edge
  EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{0, 0, 255, 255}));
  // ETag fields in order: a version tag, the font slot, the font digest, the scale times 1000 (2
  // becomes 2000), the alignment, the colour value and a final field for the text.
  EXPECT_EQ(r.header("ETag"),
            "\"txtv3:2:" + _short_digest(font) + ":2000:1:4278190335:4144e097d2fa7a491cec2a7a4322f2bc\"");
  // No text render may remain counted as in flight once the requests have finished.
  EXPECT_EQ(STATE.text_inflight.load(), 0);
}

TEST_F(ImageServiceTest, TextEtagAnswers304AndRefusals) {
  const Bytes font = small_test_font_bytes();
  activate_texture(5, font);  // a font found only among the textures is used too
  const auto first = http.get("/text/5?t=AC");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.header("ETag");
  ASSERT_FALSE(etag.empty());

  // A raw request so If-None-Match reaches the server exactly as written; a matching tag must give
  // 304 with no body, any other tag a full 200.
  auto conditional = [&](const std::string& tag) {
    return http.raw("GET /text/5?t=AC HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + tag + "\r\n\r\n");
  };
  const auto not_modified = conditional(etag);
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.header("ETag"), etag);
  EXPECT_EQ(not_modified.header("Cache-Control"), kImmutable);
  EXPECT_TRUE(not_modified.body.empty());
  EXPECT_EQ(conditional("\"txtv3:other\"").status, 200);

  // A different colour is a different image.
  EXPECT_NE(http.get("/text/5?t=AC&c=255").header("ETag"), etag);

  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/text/5?t=", 404},          // empty text
      {"/text/5?t=B", 404},         // no glyph for it
      {"/text/5?t=%20", 404},       // only glyphs without bitmaps
      {"/text/77?t=AC", 404},       // no font in the slot
      {"/text/5", 422},             // t is required
      {"/text/5?t=AC&s=big", 422},  // s is a number
      {"/text/5?t=AC&a=1.5", 422},  // a is an integer
      {"/text/five?t=AC", 422},
  };
  for (const auto& c : cases) EXPECT_EQ(http.get(c.target).status, c.status) << c.target;
}

TEST_F(ImageServiceTest, CachePreviewsOfImagesAndFonts) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Slot range and kind are checked first (400), then the cache file's presence (404); the body
  // text must match exactly.
  const Case refused[] = {
      {"/api/cache/preview/image/300", 400, "invalid slot"},
      {"/api/cache/preview/image/-1", 400, "invalid slot"},
      {"/api/cache/preview/icon/3", 400, "invalid kind"},
      {"/api/cache/preview/image/3", 404, "missing image cache slot"},
      {"/api/cache/preview/font/3", 404, "missing font cache slot"},
  };
  for (const auto& c : refused) {
    const auto r = http.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // A non-numeric slot fails request validation with 422, unlike the out-of-range numbers above.
  EXPECT_EQ(http.get("/api/cache/preview/image/x").status, 422);

  const RgbaImage picture = solid_image(3, 3, {1, 2, 3, 255});
  // Relative paths land in the test's temporary working directory, where the server finds its
  // cache files.
  write_file("cache/image_5.bin", with_crc(encode_png(picture)));
  auto r = http.get("/api/cache/preview/%20Image%20/5");  // kind is trimmed and lower-cased
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  // Equal pixels show the CRC was removed before decoding; the generated preview is also stored
  // under cache/inspected.
  EXPECT_EQ(*png_of(r), picture);
  ASSERT_TRUE(fs::exists("cache/inspected/image_5.png"));

  // An up-to-date preview is served as it is; a newer cache file makes a new one.
  const Bytes marker = encode_png(solid_image(1, 1, {7, 7, 7, 255}));
  // Replacing the stored preview with a different image shows that an up-to-date preview is served
  // from disk without being rebuilt.
  write_file("cache/inspected/image_5.png", marker);
  EXPECT_EQ(body_bytes(http.get("/api/cache/preview/image/5")), marker);
  // Moving the cache file's time 5 s past the preview's makes the preview stale, so the server
  // must rebuild it from the cache file.
  fs::last_write_time("cache/image_5.bin", fs::last_write_time("cache/inspected/image_5.png") + 5s);
  EXPECT_EQ(*png_of(http.get("/api/cache/preview/image/5")), picture);

  // Codes 32..126 are 95 glyphs; at 16 per row that takes ceil(95 / 16) = 6 rows, each 52 pixels
  // tall in the table.
  write_file("cache/font_6.bin", range_font_bytes(32, 126, 3, 5, 8));
  r = http.get("/api/cache/preview/font/6");
  ASSERT_EQ(r.status, 200);
  auto table = png_of(r);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->h, 6 * 52);  // 95 glyphs in 6 rows of 16
  EXPECT_TRUE(fs::exists("cache/inspected/font_6_table.png"));

  write_file("cache/image_7.bin", Bytes{1, 2, 3, 4});
  r = http.get("/api/cache/preview/image/7");
  EXPECT_EQ(r.status, 500);
  // rfind with position 0 returns 0 only when the body starts with the prefix.
  EXPECT_EQ(r.body.rfind("decode failed: ", 0), 0u) << r.body;
  // A font file that cannot be rendered must give 500 with a "render failed: " prefix.
  write_file("cache/font_8.bin", Bytes{'S', 'I', 'F', '2', 8, 0, 8, 9});
  r = http.get("/api/cache/preview/font/8");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("render failed: ", 0), 0u) << r.body;
}
