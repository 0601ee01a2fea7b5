#pragma once
// A small streaming JSON writer for documents written many times a second (the scene snapshot):
// appends compact text to a string, ASCII only (everything else as \u escapes), and refuses
// non-finite numbers instead of writing text that is not JSON.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace neskws {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) { first_.reserve(16); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object: the key of the next value.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  // Throw std::domain_error for NaN and infinities; sanitise first.
  void number(double value);
  void number(float value);
  // Valid UTF-8 becomes ASCII with \u escapes; a byte that is not part of valid UTF-8
  // is written as U+FFFD.
  void string(std::string_view text);

  // Key and value in one call, for the common flat members.
  template <typename T>
  void member(std::string_view name, const T& value) {
    key(name);
    write(value);
  }

  // Appends already-serialised JSON as the next value.
  void raw_value(std::string_view json);

 private:
  void write(bool v) { boolean(v); }
  void write(int v) { integer(v); }
  void write(long v) { integer(v); }
  void write(long long v) { integer(v); }
  void write(unsigned v) { unsigned_integer(v); }
  void write(unsigned long v) { unsigned_integer(v); }
  void write(unsigned long long v) { unsigned_integer(v); }
  void write(double v) { number(v); }
  void write(float v) { number(v); }
  void write(std::string_view v) { string(v); }
  void write(const char* v) { string(v); }
  void write(const std::string& v) { string(v); }

  // Writes the separator a new value needs at the current level.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (first_.back())
        first_.back() = 0;
      else
        out_.push_back(',');
    }
  }

  std::string& out_;
  std::vector<std::uint8_t> first_;  // one entry per open container: nothing written in it yet
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal (quotes included) with the writer's escaping rules.
void append_json_string(std::string& out, std::string_view text);

}  // namespace neskws
