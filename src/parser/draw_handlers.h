#pragma once
// Private to the drawing-command handlers (handlers_*.cpp). Each handler receives exactly
// one complete command of its opcode, already consumed from the pending bytes.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/debug.h"
#include "model/draw_object.h"
#include "model/protocol.h"
#include "parser/stream_parser.h"

namespace neskws::draw_cmd {

// Little-endian fields of one complete command. The framing hands over whole commands, so
// the size is checked once, up front, instead of on every field of this hot path.
class Fields {
 public:
  Fields(ByteView cmd, std::size_t size_needed) : b_(cmd) {
    if (cmd.size() < size_needed) throw std::out_of_range("drawing command shorter than its fields");
  }
  std::uint8_t u8(std::size_t i) const { return b_[i]; }
  std::uint16_t u16(std::size_t i) const { return static_cast<std::uint16_t>(b_[i] | b_[i + 1] << 8); }
  std::uint32_t u32(std::size_t i) const { return u16(i) | static_cast<std::uint32_t>(u16(i + 2)) << 16; }
  float f32(std::size_t i) const {
    const std::uint32_t bits = u32(i);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  float fx16(std::size_t i) const { return static_cast<float>(_fx16(static_cast<std::int16_t>(u16(i)))); }
  std::size_t size() const { return b_.size(); }
  ByteView bytes() const { return b_; }

 private:
  ByteView b_;
};

// handlers_objects.cpp
void add_object(StreamParser& p, ByteView cmd);
void remove_object(StreamParser& p, ByteView cmd);
void set_xy(StreamParser& p, ByteView cmd);
void set_color(StreamParser& p, ByteView cmd);
void user_texture(StreamParser& p, ByteView cmd);

// handlers_shape.cpp
void set_pen(StreamParser& p, ByteView cmd);
void set_rect(StreamParser& p, ByteView cmd);
void set_radial(StreamParser& p, ByteView cmd);
void set_points(StreamParser& p, ByteView cmd);
void set_grad(StreamParser& p, ByteView cmd);

// handlers_text_texture.cpp
void set_text(StreamParser& p, ByteView cmd);
void set_texture(StreamParser& p, ByteView cmd);

// handlers_geometry.cpp
void set_geometry(StreamParser& p, ByteView cmd);
void set_matrix(StreamParser& p, ByteView cmd);
void set_vec(StreamParser& p, ByteView cmd);

// handlers_animator.cpp
void set_animator(StreamParser& p, ByteView cmd);

// The object a property command updates, or nullptr (logged with LOG_DRAW) when it does not
// exist: only ADD_OBJECT creates objects.
DrawObject* _get_existing_obj_for_update(StreamParser& p, std::uint16_t obj_id, std::string_view op_name);

// One-line description of an object for the draw log.
std::string object_summary(const DrawObject& obj);

// Float text as the log readers expect it: shortest round-trip form, integral values with ".0".
std::string float_text(double v);

// "LEFT", "CENTER", "RIGHT" or "align_{n}".
std::string align_name(int align);

// Per-command log switches: a switch is honoured only while the current drain logs.
inline bool draw_log_on(const StreamParser& p) { return p._log && LOG_DRAW; }
inline bool cmds_log_on(const StreamParser& p) { return p._log && LOG_CMDS; }
// Lines written whatever the switches, still only while the drain logs. Checking the
// suppression switch first saves formatting lines nobody will see.
inline bool always_log_on(const StreamParser& p) { return p._log && !SUPPRESS_LOGS; }

}  // namespace neskws::draw_cmd
