#include "kestrova/platform/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kestrova::platform {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace kestrova::platform
