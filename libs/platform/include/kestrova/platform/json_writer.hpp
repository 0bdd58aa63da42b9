#pragma once
// The JSON writer: compact (one line, no white space), pretty (two-space indent, ": " between
// key and value, no final line feed) or building a Value. Numbers: integers plain, floats in the
// shortest form that reads back to the same value (1.0, 0.1, 1e-7, 1e16, -0.0), non-finite as null.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/platform/json_error.hpp"

namespace kestrova::platform::json {

// Shortest round-trip text of a float as the writer prints it ("1.0", "1e300", "1.5e-7").
// Non-finite values print as "NaN", "inf", "-inf" (the writer itself writes null).
std::string format_f64(double value);
std::string format_f32(float value);
// Append forms; return the number of bytes appended.
std::size_t append_f64(std::string& out, double value);
std::size_t append_f32(std::string& out, float value);
// A JSON string literal: quotes, and escapes for `"`, `\` and control characters only.
void append_quoted(std::string& out, std::string_view text);

class Writer {
 public:
  enum class Mode : std::uint8_t { compact, pretty, value };

  // Text modes append to `out`.
  Writer(std::string& out, Mode mode);
  // Value mode builds `root`.
  explicit Writer(Value& root);

  void null();
  void boolean(bool v);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void float64(double v);
  void float32(float v);
  void string(std::string_view v);
  void json(const Value& v);  // a free-form value, with this writer's number forms

  void begin_object();
  void key(std::string_view k);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  // Any type with a JSON form (defined in json_codec.hpp).
  template <class T>
  void write(const T& v);

 private:
  void before_value();
  void push_value(Value&& v);
  void newline_indent();
  void begin_container(Value::value_t kind, char open, std::uint8_t frame);
  void end_container(char close);

  std::string* out_ = nullptr;
  Value* root_ = nullptr;
  Mode mode_;
  // One entry per open container: bit 0 "no element yet", bit 1 "is an array".
  std::vector<std::uint8_t> frames_;
  std::vector<Value*> values_;  // value mode: open containers
  std::string pending_key_;     // value mode
};

}  // namespace kestrova::platform::json
