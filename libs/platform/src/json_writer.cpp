/*
 * Turns a sequence of calls into JSON, either as text appended to a caller's string or as a tree
 * of Value nodes built in place. In the text modes before_value and key place commas and line
 * breaks; in value mode push_value attaches each node to the innermost open container. A stack of
 * flag bytes, one per open container, carries the state between calls. Begin and end calls must
 * therefore balance, and inside an object key must come before its value.
 */
#include "kestrova/platform/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace kestrova::platform::json {
namespace {

// Set until the container gets its first key or element. Value mode needs no commas and never
// clears it.
constexpr std::uint8_t kFirst = 1;
constexpr std::uint8_t kArray = 2;

// 0: written as is; otherwise the escape letter ('u' for \u00XX).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <class I>
void append_integer(std::string& out, I v) {
  // The longest 64-bit result, "-9223372036854775808", has 20 characters, so the conversion cannot
  // run out of room and res.ec needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  // Start of the bytes not yet copied. Plain stretches go out in one append: for a"b the loop
  // appends a, then \", and the final append adds b.
  const char* run = p;
  for (; p < end; ++p) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes. Their table entry is 0, so
    // UTF-8 sequences pass through unchanged.
    const char esc = kEscape[static_cast<unsigned char>(*p)];
    if (esc == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    out += '\\';
    out += esc;
    if (esc == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*p);
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

Writer::Writer(std::string& out, Mode mode) : out_(&out), mode_(mode) {}

Writer::Writer(Value& root) : root_(&root), mode_(Mode::value) {}

void Writer::newline_indent() {
  *out_ += '\n';
  // Depth is the number of open containers. end_container pops its frame first, so a closing
  // bracket lines up with the line that opened it.
  out_->append(frames_.size() * 2, ' ');
}

// Only array elements are separated here, because key has already written the comma for an object
// member. For [1,2] the first call clears kFirst without a comma and the second writes one.
void Writer::before_value() {
  if (frames_.empty() || !(frames_.back() & kArray)) return;
  if (mode_ == Mode::value) return;
  if (!(frames_.back() & kFirst)) *out_ += ',';
  frames_.back() &= static_cast<std::uint8_t>(~kFirst);
  if (mode_ == Mode::pretty) newline_indent();
}

// With no container open, the value replaces the root. In an object, a repeated key overwrites the
// earlier member, whereas the text modes write both.
void Writer::push_value(Value&& v) {
  if (values_.empty()) {
    *root_ = std::move(v);
    return;
  }
  Value& top = *values_.back();
  if (top.is_array())
    top.push_back(std::move(v));
  else
    top[pending_key_] = std::move(v);
}

void Writer::null() {
  if (mode_ == Mode::value) return push_value(Value(nullptr));
  before_value();
  *out_ += "null";
}

void Writer::boolean(bool v) {
  if (mode_ == Mode::value) return push_value(Value(v));
  before_value();
  *out_ += v ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t v) {
  if (mode_ == Mode::value) return push_value(Value(v));
  before_value();
  append_integer(*out_, v);
}

void Writer::signed_integer(std::int64_t v) {
  if (mode_ == Mode::value) {
    // Non-negative numbers are stored as unsigned, so 5 gives the same kind of Value through
    // either integer method.
    if (v >= 0) return push_value(Value(static_cast<std::uint64_t>(v)));
    return push_value(Value(v));
  }
  before_value();
  append_integer(*out_, v);
}

void Writer::float64(double v) {
  // JSON has no NaN or infinity. null() does its own before_value, so this return must come first
  // or an array would get an extra comma.
  if (!std::isfinite(v)) return null();
  if (mode_ == Mode::value) return push_value(Value(v));
  before_value();
  append_f64(*out_, v);
}

void Writer::float32(float v) {
  if (!std::isfinite(v)) return null();
  if (mode_ == Mode::value) {
    // A Value holds doubles: keep the double of the float's shortest text, so that the Value
    // prints the float's digits (0.1f stays 0.1) and reads back to the same float.
    std::string text;
    append_f32(text, v);
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return push_value(Value(d));
  }
  before_value();
  append_f32(*out_, v);
}

void Writer::string(std::string_view v) {
  if (mode_ == Mode::value) return push_value(Value(std::string(v)));
  before_value();
  append_quoted(*out_, v);
}

void Writer::begin_container(Value::value_t kind, char open, std::uint8_t frame) {
  if (mode_ == Mode::value) {
    push_value(Value(kind));
    // push_value moved the node, so its address is taken from where it now lives. It stays valid
    // while the container is open, since only the innermost container grows.
    Value* created = values_.empty()              ? root_
                     : values_.back()->is_array() ? &values_.back()->back()
                                                  : &(*values_.back())[pending_key_];
    values_.push_back(created);
    frames_.push_back(frame);
    return;
  }
  before_value();
  *out_ += open;
  frames_.push_back(frame);
}

void Writer::end_container(char close) {
  // Read before the pop discards the flag. An empty container closes on the same line, as {} or
  // [], even in pretty mode.
  const bool empty = frames_.back() & kFirst;
  frames_.pop_back();
  if (mode_ == Mode::value) {
    values_.pop_back();
    return;
  }
  if (mode_ == Mode::pretty && !empty) newline_indent();
  *out_ += close;
}

void Writer::begin_object() { begin_container(Value::value_t::object, '{', kFirst); }

void Writer::key(std::string_view k) {
  if (mode_ == Mode::value) {
    // One slot is enough for nested objects: begin_container uses the outer key before an inner
    // key can replace it.
    pending_key_.assign(k);
    return;
  }
  if (!(frames_.back() & kFirst)) *out_ += ',';
  frames_.back() &= static_cast<std::uint8_t>(~kFirst);
  if (mode_ == Mode::pretty) newline_indent();
  append_quoted(*out_, k);
  *out_ += mode_ == Mode::pretty ? ": " : ":";
}

void Writer::end_object() { end_container('}'); }

void Writer::begin_array() { begin_container(Value::value_t::array, '[', kFirst | kArray); }

void Writer::end_array() { end_container(']'); }

void Writer::json(const Value& v) {
  if (mode_ == Mode::value) return push_value(Value(v));
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return null();
    case Value::value_t::boolean:
      return boolean(v.get<bool>());
    case Value::value_t::number_unsigned:
      return unsigned_integer(v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return signed_integer(v.get<std::int64_t>());
    case Value::value_t::number_float:
      return float64(v.get<double>());
    case Value::value_t::string:
      return string(v.get_ref<const std::string&>());
    case Value::value_t::binary:
      // Text has no binary type, so bytes 01 ff become [1,255]. Value mode has already returned
      // with a copy that is still binary.
      begin_array();
      for (auto byte : v.get_binary()) unsigned_integer(byte);
      return end_array();
    case Value::value_t::array:
      begin_array();
      // Each nesting level of the input adds one level of recursion.
      for (const auto& e : v) json(e);
      return end_array();
    case Value::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        json(it.value());
      }
      return end_object();
  }
}

}  // namespace kestrova::platform::json
