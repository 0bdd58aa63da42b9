#pragma once
#include <string>

namespace kestrova::platform {

// "{description} (os error {code})", the form operating-system errors take in messages.
std::string os_error_text(int code);

}  // namespace kestrova::platform
