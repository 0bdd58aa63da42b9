// kestrova-cmd's input lines: each line of the input as the runner reads it, up to the call
// the dispatcher would get. A wait the reader accepts must be one the runner can wait for.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

#include "input_line.hpp"
#include "run/page_calls.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in{std::string(kestrova::fuzz::as_text(data, size))};
  std::string text;
  while (std::getline(in, text)) {
    if (kestrova::cmd::is_skipped(text)) continue;
    auto wait = kestrova::cmd::read_line_wait(text);
    if (!wait) continue;
    if (*wait) {
      // The runner's own wait, whose predicate holds at once: only the deadline is worked out.
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock lock(m);
      (void)cv.wait_for(lock, (*wait)->timeout, [] { return true; });
    }
    (void)kestrova::desktop::run::parse_page_message(text, nullptr);
  }
  return 0;
}
