// GET /texture/{slot}/{digest}: the image of a texture slot, as the browser can show it.
#include "server/texture_service.h"

#include <array>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "codecs/packed_image.h"
#include "common/util.h"
#include "model/scene.h"
#include "server/app_state.h"
#include "server/router.h"
#include "server/video_decode.h"

namespace neskws {

namespace {

// Served as the body when a dynamic slot (video or user texture) yields nothing to show, so the
// browser gets a valid image instead of a 404.
constexpr std::array<std::uint8_t, 68> kTransparentPixelPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
    0x00, 0x00, 0x0B, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
    0x01, 0xE9, 0xFA, 0xDC, 0xD8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Only sent for static slots, whose URL carries the digest of the exact bytes served, so one URL
// never names different content and the browser may keep it without asking again.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr const char* kOctetStream = "application/octet-stream";
constexpr const char* kPng = "image/png";

// Least-recently-used results keyed by (slot, digest from the URL). Two threads may compute the
// same entry at once; the later store wins, and both results are equal.
class TextureMemo {
 public:
  using Key = std::pair<int, std::string>;

  // A hit moves its entry to the front of the list, the most recently used end; put evicts from
  // the back.
  std::optional<TextureBytes> get(const Key& key) {
    std::lock_guard guard(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node without copying it, so the iterator stored in index_ stays valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
  }

  void put(const Key& key, TextureBytes value) {
    std::lock_guard guard(mutex_);
    // An existing key gets the new value and is moved to the front; this is the path taken when
    // two threads computed the same entry.
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      entries_.splice(entries_.begin(), entries_, it->second);
      return;
    }
    // While the list holds more than TEXTURE_MEMO_ENTRIES (256), the back entry leaves both
    // containers, so the 257th distinct key evicts the least recently used one.
    entries_.emplace_front(key, std::move(value));
    index_[key] = entries_.begin();
    while (entries_.size() > TEXTURE_MEMO_ENTRIES) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<Key, TextureBytes>> entries_;
  // Maps each key to its node in entries_; both containers always hold the same set of keys.
  std::map<Key, std::list<std::pair<Key, TextureBytes>>::iterator> index_;
};

// A function-local static gives one memo for the process, built on first use.
TextureMemo& texture_memo() {
  static TextureMemo memo;
  return memo;
}

// Only these two types count as images the browser can show; they are also the types whose cached
// bytes end in an upload CRC.
bool is_image_type(std::string_view media_type) { return media_type == "image/png" || media_type == "image/jpeg"; }

// Scales monotonic_time by 1000 so it compares with the millisecond stamps kept per video slot.
double monotonic_ms() { return monotonic_time() * 1000.0; }

// Decoder messages on one line: line breaks as spaces, cut to 180 characters.
std::string one_line(std::string text) {
  // For example "a\r\nb  " becomes "a  b": each break turns into a space and trailing spaces go; a
  // 200-character message becomes its first 180 plus "...".
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() > 180) text = text.substr(0, 180) + "...";
  return text;
}

// The newest still frame of a video slot, decoding one when the last is older than 140 ms and
// nobody else is decoding this slot right now.
TextureBytes video_frame(Scene& scene, int slot) {
  // The first pass only copies the stored frame and the last decode stamp under the scene lock;
  // decoding itself runs without it.
  SharedBytes prev;
  std::optional<double> last_ms;
  {
    SceneLock lock(scene.lock);
    if (auto it = scene.video_decoded_png_by_slot.find(slot); it != scene.video_decoded_png_by_slot.end())
      prev = it->second;
    if (auto it = scene.video_http_decode_last_ms_by_slot.find(slot); it != scene.video_http_decode_last_ms_by_slot.end())
      last_ms = it->second;
  }
  const TextureBytes previous{prev, kPng};
  // With a stored frame whose decode started, say, 90 ms ago (under 140), that frame is returned
  // at once; with no stored frame there is no throttle.
  if (prev && last_ms && monotonic_ms() - *last_ms < VIDEO_HTTP_DECODE_INTERVAL_MS) return previous;

  // try_to_lock: while another request decodes this slot, this one returns the previous frame,
  // which may be null, instead of waiting.
  std::unique_lock decode_lock(_vid_decode_lock(slot), std::try_to_lock);
  if (!decode_lock.owns_lock()) return previous;

  Bytes input;
  {
    SceneLock lock(scene.lock);
    // Stamped before decoding, so requests that arrive during a slow or failing decode are
    // throttled as well.
    scene.video_http_decode_last_ms_by_slot[slot] = monotonic_ms();
    auto stream = scene.video_stream_by_slot.find(slot);
    if (stream != scene.video_stream_by_slot.end() && !stream->second.empty()) {
      const Bytes& s = stream->second;
      // A 2,000,000-byte stream gives its last 550,000 bytes, placed after the slot's preamble
      // when one is stored.
      const std::size_t tail = std::min(s.size(), VIDEO_HTTP_DECODE_TAIL);
      if (auto pre = scene.video_preamble_by_slot.find(slot); pre != scene.video_preamble_by_slot.end())
        input = pre->second;
      input.insert(input.end(), s.end() - static_cast<std::ptrdiff_t>(tail), s.end());
    }
  }
  if (!input.empty()) {
    VideoFrameResult frame = decode_newest_video_frame(input);
    if (!frame.png.empty()) {
      SharedBytes png = share_bytes(std::move(frame.png));
      {
        SceneLock lock(scene.lock);
        // Stored for later requests and for texture_bytes, which shows it after the stream stops.
        scene.video_decoded_png_by_slot[slot] = png;
      }
      return {png, kPng};
    }
    if (frame.exception)
      _vid_log(fmt::format("tex_fallback_decode exception slot={} err=DecoderError:{}", slot, frame.error));
    else
      _vid_log(fmt::format("tex_fallback_decode fail slot={} rc={} in={} out=0 fmt={} err={}", slot, frame.rc,
                           input.size(), frame.format, one_line(frame.error)));
  }
  // The decode lock is released first; the stored frame is read again because it may have been set
  // since the first read.
  decode_lock.unlock();
  SceneLock lock(scene.lock);
  if (auto it = scene.video_decoded_png_by_slot.find(slot); it != scene.video_decoded_png_by_slot.end() && it->second)
    return {it->second, kPng};
  return previous;
}

// `data` is the slot's active bytes as the caller read them, so that a result is always computed
// from the very bytes whose digest was checked.
TextureBytes texture_bytes(Scene& scene, int slot, const SharedBytes& data) {
  SharedBytes decoded;
  bool video = false;
  {
    SceneLock lock(scene.lock);
    video = scene.video_texture_slots.contains(slot);
    if (auto it = scene.video_decoded_png_by_slot.find(slot); it != scene.video_decoded_png_by_slot.end())
      decoded = it->second;
  }
  // The last frame of a stream that has stopped, while the slot still holds the stream's bytes
  // (an image activated into the slot later is shown instead).
  if (!video && decoded && !decoded->empty() && !(data && is_image_type(_mime_from_image_bytes(*data))))
    return {decoded, kPng};
  // An empty result here becomes a 404 in texture_route, or the transparent pixel for a dynamic
  // slot.
  if (!data || data->empty()) return {nullptr, kOctetStream};

  // For example a 1004-byte cached PNG is served as its first 1000 bytes; an image of 4 bytes or
  // fewer keeps all its bytes.
  SharedBytes raw = data;
  const std::string media_type = _mime_from_image_bytes(*data);
  if (is_image_type(media_type) && data->size() > 4)  // drop the upload CRC of cached images
    raw = share_bytes(Bytes(data->begin(), data->end() - 4));

  // A PNG with a packed-image chunk is decoded and re-encoded as a plain PNG; if either step
  // fails, control falls through to the paths below.
  if (media_type == kPng && get_kyx_chunk_type(*raw)) {
    std::string error;
    if (auto rgba = decode_image_any(*raw, &error)) {
      Bytes png = encode_png(*rgba);
      if (!png.empty()) return {share_bytes(std::move(png)), kPng};
    }
  }
  // A video slot never serves its stream bytes; it serves the newest decoded frame.
  if (video) return video_frame(scene, slot);
  return {raw, media_type};
}

TextureBytes cached_texture_bytes(Scene& scene, int slot, const std::string& digest, const SharedBytes& data) {
  bool video = false;
  {
    SceneLock lock(scene.lock);
    video = scene.video_texture_slots.contains(slot);
  }
  // A video slot's URL names its chunk count, which starts again with every stream and every
  // phone session: a remembered frame would be a stale one. The 140 ms decode limit already
  // keeps repeated requests cheap.
  if (video) return texture_bytes(scene, slot, data);
  // Static slots are memoised by slot and URL digest; a hit skips decoding, CRC stripping and
  // re-encoding.
  const TextureMemo::Key key{slot, digest};
  if (auto hit = texture_memo().get(key)) return *hit;
  TextureBytes result = texture_bytes(scene, slot, data);
  // The stored TextureBytes shares its buffer with the returned one.
  texture_memo().put(key, result);
  return result;
}

// Path integers arrive as long long; a value outside int range gives no slot, so no bytes are
// found and the route answers 404.
std::optional<int> slot_from(long long value) {
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

HttpResponse texture_route(AppState& state, const HttpRequest& request) {
  Scene& scene = state.scene;
  const std::string digest = request.arg_string("digest");
  const long long slot_arg = request.arg_int("slot");
  const auto slot = slot_from(slot_arg);
  SharedBytes data;
  bool dynamic = false;
  if (slot) {
    SceneLock lock(scene.lock);
    if (auto it = scene.textures_active.find(*slot); it != scene.textures_active.end()) data = it->second;
    // Video and user-texture slots change content under the same URL, so they skip the digest
    // check and are sent with no-store.
    dynamic = scene.video_texture_slots.contains(*slot) || scene.user_textures.contains(*slot);
  }
  if (!data || data->empty()) {
    _vid_log(fmt::format("texture_route 404 slot={} reason=no_active digest={}", slot_arg, digest));
    return not_found();
  }
  // An old URL for a replaced static slot gets a 404 rather than new bytes under an immutable
  // cache header.
  if (!dynamic) {
    const std::string current = _shared_digest(data);
    if (current != digest) {
      _vid_log(fmt::format("texture_route 404 slot={} reason=digest_mismatch req={} cur={}", *slot, digest, current));
      return not_found();
    }
  }
  TextureBytes result = cached_texture_bytes(scene, *slot, digest, data);
  if (result.empty()) {
    if (!dynamic) {
      _vid_log(fmt::format("texture_route 404 slot={} reason=no_body", *slot));
      return not_found();
    }
    _vid_log(fmt::format("texture_route dynamic_placeholder slot={}", *slot));
    // Built once and shared by all requests.
    static const SharedBytes placeholder = share_bytes(Bytes(kTransparentPixelPng.begin(), kTransparentPixelPng.end()));
    result = {placeholder, kPng};
  }
  HttpResponse response = bytes_response(200, result.body, result.media_type);
  // A dynamic slot's ETag follows the body actually sent, so each new frame gets a new tag.
  const std::string etag = dynamic ? _shared_digest(result.body) : digest;
  response.headers["Cache-Control"] = dynamic ? "no-store" : kImmutable;
  response.headers["ETag"] = "\"" + etag + "\"";
  _vid_log(fmt::format("texture_route 200 slot={} dynamic={} mt={} bytes={} etag={}", *slot, dynamic ? 1 : 0,
                       result.media_type, result.body->size(), etag));
  return response;
}

}  // namespace

// A view of the static array: it owns nothing and stays valid for the life of the program.
ByteView transparent_pixel_png() { return ByteView(kTransparentPixelPng.data(), kTransparentPixelPng.size()); }

std::string _shared_digest(const SharedBytes& data) {
  // A null pointer hashes like an empty buffer.
  if (!data) return _short_digest({});
  struct Entry {
    std::weak_ptr<const Bytes> owner;
    std::string digest;
  };
  static std::mutex mutex;
  static std::unordered_map<const Bytes*, Entry> known;
  {
    std::lock_guard guard(mutex);
    // The cache is keyed by buffer address; the weak_ptr must still lock to this very buffer, so a
    // freed buffer whose address was reused misses.
    if (auto it = known.find(data.get()); it != known.end() && it->second.owner.lock() == data) return it->second.digest;
  }
  // Hashing runs outside the mutex; two threads may hash the same buffer and both store the same
  // digest.
  std::string digest = _short_digest(*data);
  std::lock_guard guard(mutex);
  // At 1024 entries, entries for freed buffers are removed; if all 1024 are still alive, the map
  // is emptied, so it never grows past 1024.
  if (known.size() >= 1024) std::erase_if(known, [](const auto& kv) { return kv.second.owner.expired(); });
  if (known.size() >= 1024) known.clear();
  // The weak_ptr does not keep the buffer alive.
  known[data.get()] = Entry{data, digest};
  return digest;
}

// Reads the slot's active bytes itself, then takes the same memoised path as the route.
TextureBytes _texture_bytes_cached(Scene& scene, int slot, const std::string& digest) {
  SharedBytes data;
  {
    SceneLock lock(scene.lock);
    if (auto it = scene.textures_active.find(slot); it != scene.textures_active.end()) data = it->second;
  }
  return cached_texture_bytes(scene, slot, digest, data);
}

void register_texture_route(Router& router, AppState& state) {
  router.get("/texture/{slot}/{digest}", {in_path("slot", ParamType::Int), in_path("digest", ParamType::String)},
             [&state](const HttpRequest& request) { return texture_route(state, request); });
}

void register_image_service_routes(Router& router, AppState& state) {
  register_texture_route(router, state);
  register_text_route(router, state);
  register_cache_preview_route(router, state);
}

}  // namespace neskws
