// Text and texture properties.
#include <algorithm>
#include <array>

#include "model/protocol.h"
#include "parser/draw_handlers.h"

namespace neskws::draw_cmd {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD (overlongs,
// surrogates and values above U+10FFFF are invalid), so the text is always valid UTF-8.
std::string utf8_with_replacement(ByteView in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int trail;
    // These bounds narrow the first trailing byte: E0 needs A0–BF, ED needs 80–9F, F0 needs 90–BF
    // and F4 needs 80–8F. That is how overlongs, surrogates and values above U+10FFFF are
    // rejected.
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first trailing byte
    if (b >= 0xC2 && b <= 0xDF) {
      trail = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      trail = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      trail = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Lead bytes 80–C1 and F5–FF can never start a sequence, so each one becomes its own
      // replacement character.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < trail; ++k, ++j) {
      const std::uint8_t low = k == 0 ? lo : 0x80, high = k == 0 ? hi : 0xBF;
      if (j >= in.size() || in[j] < low || in[j] > high) {
        ok = false;
        break;
      }
    }
    if (ok)
      out.append(reinterpret_cast<const char*>(in.data() + i), j - i);
    else
      out += kReplacement;
    // On failure j stops at the offending byte, which is then read again as a new lead. Example:
    // E2 82 41 gives one U+FFFD followed by 'A'.
    i = j;
  }
  return out;
}

}  // namespace

// The 7-byte header holds the id, then the font slot at 3, the scale at 4 in sixteenths (24 gives
// 1.5), the alignment at 5 and the text length at 6. The alignment's high bit is only logged, as
// "nearest"; only the low seven bits are stored.
void set_text(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 7);
  const std::uint16_t id = f.u16(1);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_TEXT");
  if (!obj) return;
  const int font_slot = f.u8(3);
  const int scale = f.u8(4);
  const int align_byte = f.u8(5);
  const std::size_t length = f.u8(6);
  obj->font_slot = static_cast<std::uint8_t>(font_slot);
  obj->text_scale = static_cast<float>(scale) / 16.0f;
  obj->text_align = align_byte & 0x7F;
  // The declared length is clamped to the bytes actually present after the header, so a short
  // command yields shorter text instead of a read past the end.
  obj->text = utf8_with_replacement(cmd.subspan(7, std::min(length, cmd.size() - 7)));
  p.renderer->mark_dirty();
  if (draw_log_on(p))
    dlogf("✅✅✅ DRAW: SET_TEXT id={} font={} scale={:.2f} align={} nearest={} len={} | {}", id, font_slot,
          obj->text_scale, align_name(obj->text_align), (align_byte & 0x80) ? 1 : 0, length, object_summary(*obj));
}

void set_texture(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 13);
  const std::uint16_t id = f.u16(1);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_TEXTURE");
  if (!obj) return;
  obj->texture_slot = f.u8(3);
  obj->texture_flags = f.u8(4);
  const int sx = f.u16(5), sy = f.u16(7), sw = f.u16(9), sh = f.u16(11);
  // A zero width or height means the whole texture: the sprite rectangle is cleared, and the
  // summary prints "sprite=full".
  if (sw != 0 && sh != 0)
    obj->sprite = std::array<int, 4>{sx, sy, sw, sh};
  else
    obj->sprite.reset();
  p.renderer->mark_dirty();
  if (draw_log_on(p))
    dlogf("✅✅✅ DRAW: SET_TEXTURE id={} slot={} flags=0x{:02X} sprite=({},{},{},{}) | {}", id, obj->texture_slot,
          obj->texture_flags, sx, sy, sw, sh, object_summary(*obj));
}

}  // namespace neskws::draw_cmd
