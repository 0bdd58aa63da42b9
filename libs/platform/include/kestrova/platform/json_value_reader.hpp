/*
 * Reads by moving one pointer, cur_, over the parsed tree: the cursors point it at a child, and
 * the read methods inspect whatever it points at. A failed read returns false and leaves its
 * message in error_. For maps, next_key must come before begin_value; the sequence cursor does
 * both steps in next. The tree is not owned and must outlive the reader.
 */
#pragma once
// Internal: reading declared types out of a parsed Value. Errors carry no position.

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrova/platform/json_error.hpp"
#include "kestrova/platform/json_text_reader.hpp"

namespace kestrova::platform::json::detail {

class ValueReader {
 public:
  explicit ValueReader(const Value& root) : cur_(&root) {}

  bool fail_data(std::string message) {
    error_ = Error(std::move(message));
    return false;
  }
  bool fail_data_here(std::string message) { return fail_data(std::move(message)); }
  bool invalid_type(const Expected& expected) {
    return fail_data(messages::invalid_type(Unexpected::of(*cur_), expected.str()));
  }

  bool read_number(Number& out, const Expected& expected) {
    switch (cur_->type()) {
      case Value::value_t::number_unsigned:
        out.kind = Number::Kind::u64;
        out.u = cur_->get<std::uint64_t>();
        return true;
      case Value::value_t::number_integer: {
        const auto v = cur_->get<std::int64_t>();
        // A non-negative value is reported as u64 even when stored signed: 5 gives u = 5, while -5
        // gives i = -5, so kind i64 means negative.
        if (v >= 0) {
          out.kind = Number::Kind::u64;
          out.u = static_cast<std::uint64_t>(v);
        } else {
          out.kind = Number::Kind::i64;
          out.i = v;
        }
        return true;
      }
      case Value::value_t::number_float:
        out.kind = Number::Kind::f64;
        out.f = cur_->get<double>();
        return true;
      default:
        return invalid_type(expected);
    }
  }
  bool read_bool(bool& out, const Expected& expected) {
    if (!cur_->is_boolean()) return invalid_type(expected);
    out = cur_->get<bool>();
    return true;
  }
  bool read_str_view(std::string_view& out, const Expected& expected) {
    if (!cur_->is_string()) return invalid_type(expected);
    // A view into the tree's own string, valid only while that string is unchanged.
    out = cur_->get_ref<const std::string&>();
    return true;
  }
  bool read_value(Value& out) {
    out = *cur_;
    return true;
  }
  // null is consumed and reported; anything else is left for the caller.
  bool take_null(bool& was_null) {
    was_null = cur_->is_null();
    return true;
  }

  const Value* cur_;
  Error error_;
};

struct ValueMapCursor {
  ValueReader& r;
  Value::const_iterator it;
  Value::const_iterator end;
  const Value* pending = nullptr;

  bool next_key(std::string_view& key, bool& has) {
    has = it != end;
    if (has) {
      key = it.key();
      pending = &it.value();
      ++it;
    }
    return true;
  }
  bool begin_value() {
    // cur_ is not put back after a child; the cursor's own iterators keep the place.
    r.cur_ = pending;
    return true;
  }
  // next_key has already moved past the entry, so nothing is left to do.
  bool skip_value() { return true; }
};

struct ValueSeqCursor {
  ValueReader& r;
  const Value* array;
  std::size_t count = 0;

  bool next(bool& has) {
    has = count < array->size();
    // With two elements the calls give index 0, then 1, then has = false with cur_ left as it was.
    if (has) r.cur_ = &(*array)[count++];
    return true;
  }
};

}  // namespace kestrova::platform::json::detail
