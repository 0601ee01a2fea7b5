// GET /text/{font_slot}: SIF2 text as a transparent PNG, rendered on the text pool.
#include "server/text_service.h"

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/util.h"
#include "model/scene.h"
#include "render/text_raster.h"
#include "server/app_state.h"
#include "server/router.h"
#include "server/texture_service.h"

namespace neskws {

namespace {

// Sent with both 200 and 304 answers; the ETag covers every input of the image.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
// The colour used when the request has no "c" argument.
constexpr std::uint32_t kDefaultArgb = 0xFFFFFFFFu;

// Returns "0" if the digest call fails.
std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return "0";
  return to_hex(ByteView(digest, len));
}

// Counting permits handed out without blocking: a request waiting for one holds no thread, and
// gets its turn on the text pool when a render finishes.
class AsyncPermits {
 public:
  explicit AsyncPermits(int permits) : available_(permits) {}

  // Runs `work` now when a permit is free, else once one is released (on the text pool). The
  // work must call release() when done.
  void acquire(std::function<void()> work) {
    {
      std::lock_guard guard(mutex_);
      // With no permit free, the work is queued, and release() later posts it to the text pool
      // instead of running it on this thread.
      if (available_ == 0) {
        waiting_.push_back(std::move(work));
        return;
      }
      --available_;
    }
    // Run outside the lock, because the work calls release(), which takes the same mutex.
    work();
  }

  // When someone is waiting, the permit is handed straight to them and available_ is left
  // unchanged.
  void release(AppState& state) {
    std::function<void()> next;
    {
      std::lock_guard guard(mutex_);
      if (waiting_.empty()) {
        ++available_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    boost::asio::post(state.text_executor(), std::move(next));  // the permit passes on
  }

 private:
  std::mutex mutex_;
  int available_;
  std::deque<std::function<void()>> waiting_;
};

// One process-wide instance holding AppState::kTextSemaphore permits.
AsyncPermits& text_permits() {
  static AsyncPermits permits(AppState::kTextSemaphore);
  return permits;
}

// Decrements only while the value is positive, so 0 stays 0. compare_exchange_weak reloads value
// on failure, and the loop retries after spurious failures too.
void decrement_not_below_zero(std::atomic<int>& counter) {
  int value = counter.load();
  while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {
  }
}

// Parsed fonts by buffer, so a text in a font seen before neither re-parses the font nor decodes
// its glyphs again. A buffer is never changed, so its identity names its content.
std::shared_ptr<const Sif2Font> parsed_font(const SharedBytes& bytes) {
  constexpr std::size_t kFonts = 16;
  struct Entry {
    // A weak_ptr, so the cache does not keep a font buffer alive; an expired entry can never match
    // a live buffer and only leaves through eviction.
    std::weak_ptr<const Bytes> owner;
    std::shared_ptr<const Sif2Font> font;
  };
  static std::mutex mutex;
  static std::list<Entry> fonts;  // most recently used first
  {
    std::lock_guard guard(mutex);
    for (auto it = fonts.begin(); it != fonts.end(); ++it) {
      // Entries match by buffer identity, not by content.
      if (it->owner.lock() == bytes) {
        // Moves the hit to the front so eviction removes the least recently used entry.
        fonts.splice(fonts.begin(), fonts, it);
        return fonts.front().font;
      }
    }
  }
  // Parsed outside the lock so other lookups are not blocked. If parsing throws, the cache is
  // unchanged.
  auto font = std::make_shared<const Sif2Font>(*bytes);  // may throw on a truncated font
  std::lock_guard guard(mutex);
  // Keeps at most 16 fonts by dropping from the back.
  fonts.push_front(Entry{bytes, font});
  while (fonts.size() > kFonts) fonts.pop_back();
  return font;
}

struct TextRequest {
  long long font_slot = 0;
  std::string text;
  // Scale in thousandths, for example 1.5 becomes 1500, so the ETag never carries float text.
  long long scale_milli = 1000;
  long long align = 0;
  std::uint32_t argb = kDefaultArgb;
  std::string if_none_match;
};

// For example, s = 1.25 gives 1250, while s that is zero, negative, non-finite or over 1e9 falls
// back to 1000.
long long scale_milli_of(const HttpRequest& request) {
  if (!request.has_arg("s")) return 1000;
  const double scaled = std::nearbyint(request.arg_float("s", 1.0) * 1000.0);
  if (!std::isfinite(scaled) || scaled <= 0.0 || scaled > 1e12) return 1000;
  return static_cast<long long>(scaled);
}

// An empty PNG becomes a 404.
HttpResponse render_answer(const TextPng& rendered, const std::string& etag) {
  if (rendered.png.empty()) return not_found();
  HttpResponse response = bytes_response(200, rendered.png, "image/png");
  response.headers["X-Text-Offset-X"] = format_text_offset(rendered.dx);
  response.headers["X-Text-Offset-Y"] = format_text_offset(rendered.dy);
  response.headers["Cache-Control"] = kImmutable;
  response.headers["ETag"] = etag;
  return response;
}

// On the text pool: the ETag check, then the render under a permit.
void serve_text(AppState& state, const TextRequest& req, const Respond& respond) {
  // The ETag is computed before the font check, with digest "none" for a missing font, so a
  // matching If-None-Match gets a 304 even when the font is gone.
  const SharedBytes font = _font_bytes_for_slot(state.scene, req.font_slot);
  const std::string font_digest = font ? _shared_digest(font) : "none";
  const std::string etag = text_image_etag(req.font_slot, font_digest, req.scale_milli, req.align, req.argb, req.text);
  // An exact string comparison, so the header must hold exactly this one ETag.
  if (req.if_none_match == etag) {
    HttpResponse not_modified;
    not_modified.status = 304;
    not_modified.headers["ETag"] = etag;
    not_modified.headers["Cache-Control"] = kImmutable;
    respond(std::move(not_modified));
    return;
  }
  if (!font) {
    respond(not_found());
    return;
  }
  // Counts renders that are waiting for a permit or running.
  state.text_inflight.fetch_add(1);
  // Everything except state is captured by copy, because the work may run after serve_text has
  // returned.
  text_permits().acquire([&state, req, font, etag, respond] {
    TextPng rendered;
    try {
      // Align is masked to a non-negative int; a long long -1 becomes 2147483647.
      rendered = _render_sif2_text_png_from_bytes(font, req.text, static_cast<double>(req.scale_milli) / 1000.0,
                                                  static_cast<int>(req.align & 0x7FFFFFFF), req.argb);
    } catch (...) {
      rendered = {};
    }
    // The permit is released before responding, so the next waiter can start at once.
    text_permits().release(state);
    decrement_not_below_zero(state.text_inflight);
    respond(render_answer(rendered, etag));
  });
}

}  // namespace

// A slot outside the int range gives null. A slot found in fonts_active is decided there, even
// when its buffer is empty; only slots absent from it fall back to textures_active.
SharedBytes _font_bytes_for_slot(Scene& scene, long long font_slot) {
  if (font_slot < std::numeric_limits<int>::min() || font_slot > std::numeric_limits<int>::max()) return nullptr;
  const int slot = static_cast<int>(font_slot);
  SceneLock lock(scene.lock);
  if (auto it = scene.fonts_active.find(slot); it != scene.fonts_active.end())
    return it->second && !it->second->empty() ? it->second : nullptr;
  if (auto it = scene.textures_active.find(slot); it != scene.textures_active.end() && it->second && !it->second->empty())
    return it->second;
  return nullptr;
}

// Returns "none" when there are no bytes and "unk" when digesting throws.
std::string _font_digest_for_slot(Scene& scene, long long font_slot) {
  const SharedBytes bytes = _font_bytes_for_slot(scene, font_slot);
  if (!bytes) return "none";
  try {
    return _shared_digest(bytes);
  } catch (...) {
    return "unk";
  }
}

// A failed render gives an empty TextPng.
TextPng _render_sif2_text_png(const Sif2Font& font, std::string_view text, double scale, int align,
                              std::uint32_t argb) {
  auto image = render_sif2_text_png_image(font, text, scale, align, argb);
  if (!image) return {};
  return TextPng{std::move(image->png), image->dx, image->dy};
}

TextPng _render_sif2_text_png_from_bytes(const SharedBytes& font_bytes, std::string_view text, double scale, int align,
                                         std::uint32_t argb) {
  if (!font_bytes) return {};
  std::shared_ptr<const Sif2Font> font;
  try {
    font = parsed_font(font_bytes);
  } catch (const std::exception&) {
    return {};
  }
  return _render_sif2_text_png(*font, text, scale, align, argb);
}

// A quoted tag that joins the raster version, every render input and the MD5 of the text, so its
// length does not grow with the text.
std::string text_image_etag(long long font_slot, std::string_view font_digest, long long scale_milli, long long align,
                            std::uint32_t argb, std::string_view text) {
  return fmt::format("\"txtv{}:{}:{}:{}:{}:{}:{}\"", TEXT_RASTER_VER, font_slot, font_digest, scale_milli, align, argb,
                     md5_hex(text));
}

// For example, 3 gives "3.0", -0.0 gives "0.0", 2.5 gives "2.5", and infinity or NaN gives "0.0".
std::string format_text_offset(double value) {
  if (!std::isfinite(value)) return "0.0";
  if (value == 0.0) value = 0.0;  // no "-0.0"
  if (std::trunc(value) == value && std::fabs(value) < 1e15) return fmt::format("{:.1f}", value);
  return fmt::format("{}", value);  // shortest form that reads back exactly
}

void register_text_route(Router& router, AppState& state) {
  router.get_async("/text/{font_slot}",
                   {in_path("font_slot", ParamType::Int), in_query("t", ParamType::String),
                    in_query("s", ParamType::Float, Presence::Optional), in_query("a", ParamType::Int, Presence::Optional),
                    in_query("c", ParamType::Int, Presence::Optional)},
                   [&state](const HttpRequest& request, Respond respond) {
                     TextRequest req;
                     req.font_slot = request.arg_int("font_slot");
                     req.text = request.arg_string("t");
                     // An empty text answers 404 at once, without using the pool.
                     if (req.text.empty()) {
                       respond(not_found());
                       return;
                     }
                     req.scale_milli = scale_milli_of(request);
                     req.align = request.arg_int("a", 0);
                     // c is reduced to its low 32 bits; -1 becomes 0xFFFFFFFF and 4294967297
                     // becomes 1.
                     req.argb = static_cast<std::uint32_t>(
                         static_cast<std::uint64_t>(request.arg_int("c", static_cast<std::int64_t>(kDefaultArgb))) &
                         0xFFFFFFFFu);
                     req.if_none_match = std::string(request.header("If-None-Match"));
                     // Reading the scene may wait for its lock: never on the event loop.
                     boost::asio::post(state.text_executor(), [&state, req = std::move(req), respond = std::move(respond)] {
                       serve_text(state, req, respond);
                     });
                   });
}

}  // namespace neskws
