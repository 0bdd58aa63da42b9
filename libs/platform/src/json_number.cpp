// Shortest round-trip float texts in the layout the system's files use: plain decimals for
// moderate magnitudes (always with a fraction: "1.0"), exponent form beyond them ("1e16", "1.5e-7").

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include "kestrova/platform/json_writer.hpp"

namespace kestrova::platform::json {
namespace {

// Largest decimal point position written in plain form, and the smallest (exclusive).
struct Layout {
  int max_point;
  int min_point;
};
constexpr Layout kF64{16, -5};
constexpr Layout kF32{13, -6};

template <class F>
std::size_t append_float(std::string& out, F value, Layout layout) {
  const std::size_t start = out.size();
  if (std::isnan(value)) {
    out += "NaN";
    return 3;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return out.size() - start;
  }
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return out.size() - start;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  // buf holds d[.ddd]e±XX: collect the digits and the exponent of the first one.
  char digits[32];
  int n = 0;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  const int k = exp - (n - 1);  // exponent of the last digit
  const int kk = exp + 1;       // position of the decimal point

  if (k >= 0 && kk <= layout.max_point) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= layout.max_point) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (kk > layout.min_point && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, kk - 1);
    out.append(ebuf, er.ptr);
  }
  return out.size() - start;
}

}  // namespace

std::size_t append_f64(std::string& out, double value) { return append_float(out, value, kF64); }
std::size_t append_f32(std::string& out, float value) { return append_float(out, value, kF32); }

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string format_f32(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

}  // namespace kestrova::platform::json
