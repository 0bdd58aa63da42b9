/*
 * Runs a callable on a pthread with a chosen stack size and blocks until it ends. The pthread
 * calls return their error code instead of setting errno, so that value is what becomes text.
 */
#include "run/config_thread.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <memory>

#include "kestrova/platform/os_error.hpp"

namespace kestrova::desktop::run {
namespace {

// An exception that escapes the callable ends the process, so the work must catch its own.
void* thread_main(void* arg) {
  pthread_setname_np(pthread_self(), std::string(kConfigThreadName).c_str());
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_config_thread(std::function<void()> work) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0)
    return std::unexpected(fmt::format("{}: {}", kThreadCreateFailure, platform::os_error_text(e)));
  // Destroys the attributes on each return path from here on.
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attr_guard(&attr, &pthread_attr_destroy);
  if (int e = pthread_attr_setstacksize(&attr, kConfigThreadStack); e != 0)
    return std::unexpected(fmt::format("{}: {}", kThreadCreateFailure, platform::os_error_text(e)));
  pthread_t thread;
  // The thread receives the address of the local work, so this frame must last until the join.
  if (int e = pthread_create(&thread, &attr, &thread_main, &work); e != 0)
    return std::unexpected(fmt::format("{}: {}", kThreadCreateFailure, platform::os_error_text(e)));
  if (int e = pthread_join(thread, nullptr); e != 0)
    return std::unexpected(fmt::format("failed to join the configuration thread: {}", platform::os_error_text(e)));
  return {};
}

}  // namespace kestrova::desktop::run
