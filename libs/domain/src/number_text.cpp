#include "kestrova/domain/number_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "kestrova/platform/json_writer.hpp"

namespace kestrova::domain::number_text {

std::string message_number(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v < 0 ? "-inf" : "inf";
  // The longest fixed form of a double (5e-324) has 2 + 324 + 1
  // characters; 1.8e308 has 309.
  char buf[400];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc())
    return "NaN"; // cannot happen with this buffer
  return std::string(buf, end);
}

std::string debug_number(double v) {
  // The files' float form already switches to an exponent at 1e16; below 1e-4
  // the debug form switches earlier than the files' form does.
  if (!std::isfinite(v) || v == 0.0 || std::fabs(v) >= 1e-4)
    return platform::json::format_f64(v);
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf,
                        static_cast<std::size_t>(res.ptr - buf)); // d[.ddd]e-XX
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1, text.data() + text.size(), exponent);
  std::string out(text.substr(0, e));
  out += 'e';
  char ebuf[8];
  auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent);
  out.append(ebuf, er.ptr);
  return out;
}

} // namespace kestrova::domain::number_text
