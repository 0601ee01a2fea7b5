/*
 * Serialises values as compact, ASCII-only JSON text appended to a caller's string. JsonWriter
 * keeps one flag per open container in first_ plus an after_key_ flag. Every key and value passes
 * through before_value, which writes a comma unless the item is the first in its container or
 * directly follows a key. Callers must pair each begin_ call with its end_ call and call key
 * before each value inside an object, because the writer does not track nesting itself. Text in
 * keys and string values goes through append_json_string.
 */
#include "server/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace neskws {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                        kHex[unit & 0xF]};
  out.append(text, 6);
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is not valid
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t i, unsigned& cp) {
  // The lead byte picks the sequence length and payload bits. C0 and C1 can only start overlong
  // two-byte forms, and F5 and above would exceed U+10FFFF, so both are rejected here.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len;
  unsigned min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, not read past the end.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Adds six payload bits per continuation byte. For E2 82 AC: cp starts at 0x2, becomes 0x82,
    // then 0x20AC. That is at least min 0x800, so the function returns 3.
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Bytes that can be copied unchanged: printable ASCII other than the quote and the backslash.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain characters are copied in one go.
    std::size_t run = i;
    while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;
    // The loop stops only on a byte that needs work: an ASCII control or escape character, or any
    // byte of 0x80 and above.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default: append_u_escape(out, c); break;
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      // Each invalid byte is replaced on its own and decoding resumes at the next byte. A broken
      // three-byte sequence can therefore produce up to three U+FFFD escapes.
      append_u_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      const unsigned v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // New container: nothing has been written in it yet, so its first value gets no comma.
  first_.push_back(1);
}

// Closing writes no separator, and the enclosing level's flag is left as it was, so the next
// sibling value gets its comma.
void JsonWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(1);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  before_value();
  bool plain = name.size() <= 62;
  for (char c : name) plain = plain && plain_ascii(static_cast<unsigned char>(c));
  if (plain) {
    // The common case, keys that need no escaping, in one append.
    char buf[64];
    buf[0] = '"';
    std::copy(name.begin(), name.end(), buf + 1);
    buf[name.size() + 1] = '"';
    buf[name.size() + 2] = ':';
    out_.append(buf, name.size() + 3);
  } else {
    append_json_string(out_, name);
    out_.push_back(':');
  }
  // The value that follows must not get a comma between the colon and itself, so before_value
  // clears this flag instead of writing one.
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::integer(std::int64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) throw std::domain_error("JSON cannot hold a non-finite number");
  before_value();
  char buf[32];
  // Whole numbers (most coordinates and sizes) take the much cheaper integer path.
  if (value >= -1e15 && value <= 1e15 && value == static_cast<double>(static_cast<std::int64_t>(value)) &&
      !(value == 0.0 && std::signbit(value))) {
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    out_.append(buf, r.ptr);
    return;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, value);  // shortest text that reads back the same
  out_.append(buf, r.ptr);
}

void JsonWriter::number(float value) {
  if (!std::isfinite(value)) throw std::domain_error("JSON cannot hold a non-finite number");
  before_value();
  char buf[32];
  // Same shortcut as the double overload, with a range that fits a 32-bit integer.
  if (value >= -1e7f && value <= 1e7f && value == static_cast<float>(static_cast<std::int32_t>(value)) &&
      !(value == 0.0f && std::signbit(value))) {
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int32_t>(value));
    out_.append(buf, r.ptr);
    return;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

// The text is not checked. The caller must pass exactly one complete JSON value.
void JsonWriter::raw_value(std::string_view json) {
  before_value();
  out_.append(json);
}

}  // namespace neskws
