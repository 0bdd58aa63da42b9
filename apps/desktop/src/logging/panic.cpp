/*
 * Turns a terminate call or a fatal signal into one error line and a backtrace, then ends the
 * process. The terminate path may allocate, so it reports through the logger, runs the registered
 * drain to get the queued lines written, and aborts. The signal path goes around the logger: it
 * builds the same kind of JSON line in a stack buffer and writes it straight to the log file's
 * descriptor and stderr. report_panic on its own returns to its caller.
 */
#include "logging/panic.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "kestrova/platform/log.hpp"
#include "logging/daily_file.hpp"

namespace kestrova::desktop::logging {
namespace {

std::atomic<detail::DrainFn> g_drain{nullptr};

std::string thread_name() {
  char name[32] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
  return name;
}

void write_stderr(const char* text, std::size_t n) {
  // write may accept only part of the text, so the rest is retried. On an error it gives up, as
  // there is nowhere left to report it.
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

void backtrace_to_stderr() {
  void* frames[64];
  int n = backtrace(frames, 64);
  static constexpr char kHead[] = "backtrace:\n";
  write_stderr(kHead, sizeof kHead - 1);
  // Writes straight to the descriptor, without the allocation that backtrace_symbols makes.
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// The order matters: the report queues the error event, the drain gets it written, and only then
// does the process abort. Draining first would send the event to the previous sink. The exchange
// lets the drain run once even if several threads terminate.
[[noreturn]] void on_terminate() {
  report_panic(describe_current_exception());
  if (auto drain = g_drain.exchange(nullptr)) drain();
  std::abort();
}

// ---- fatal signals: only async-signal-safe calls below

char* put(char* p, const char* s) {
  while (*s != '\0') *p++ = *s++;
  return p;
}

// Collects the digits last to first, then copies them reversed. width is a minimum: 7 with width 2
// gives "07", while 123 keeps its three digits. v must not be negative, and the caller provides
// the room.
char* put_digits(char* p, long long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// The UTC calendar date of a day count since 1970-01-01.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0, so that the leap day falls at the end of a year. Day 0 of
  // the Unix count becomes 719468.
  z += 719468;
  // 146097 days make 400 Gregorian years. The adjustment rounds negative counts down: -1 belongs
  // to era -1, not 0.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 1970-01-01, era is 4, doe 135080, yoe 369 and doy 306, so mp
  // is 10 and d is 1; m becomes 1, and the year 1969 is raised to 1970 because January closes the
  // March-based year.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

[[maybe_unused]] void on_fatal_signal(int sig) {
  char line[512];
  char* p = line;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long days = ts.tv_sec / 86400;
  long long secs = ts.tv_sec % 86400;
  long long y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  p = put(p, "{\"timestamp\":\"");
  p = put_digits(p, y, 4);
  *p++ = '-';
  p = put_digits(p, m, 2);
  *p++ = '-';
  p = put_digits(p, d, 2);
  *p++ = 'T';
  // Of 61509 seconds into the day, 17 are whole hours, 1025 % 60 = 5 the minutes and 9 the
  // seconds: 17:05:09.
  p = put_digits(p, secs / 3600, 2);
  *p++ = ':';
  p = put_digits(p, (secs / 60) % 60, 2);
  *p++ = ':';
  p = put_digits(p, secs % 60, 2);
  *p++ = '.';
  // Nanoseconds become microseconds, padded to six digits: 1234000 gives "001234".
  p = put_digits(p, ts.tv_nsec / 1000, 6);
  p = put(p, "Z\",\"level\":\"ERROR\",\"fields\":{\"message\":\"");
  // put stops at a NUL, which data() supplies here because the view covers a whole string literal.
  p = put(p, kPanicMessage.data());
  p = put(p, "\",\"panic\":\"fatal signal ");
  p = put_digits(p, sig, 1);
  p = put(p, "\"},\"target\":\"kestrova.panic\"}\n");
  int fd = DailyFileWriter::crash_descriptor();
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(p - line));
    (void)ignored;
  }
  write_stderr(line, static_cast<std::size_t>(p - line));
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // With the default action restored, the raised signal ends the process once this handler
  // returns, so the parent sees the real signal as the cause.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void report_panic(std::string_view where_and_what) {
  platform::log::error(kPanicTarget, kPanicMessage, {{"panic", std::string(where_and_what)}});
  std::string head = fmt::format("panic: {}\n", where_and_what);
  write_stderr(head.data(), head.size());
  backtrace_to_stderr();
}

std::string describe_current_exception(std::string_view context) {
  std::string what;
  if (auto ep = std::current_exception()) {
    try {
      // Rethrowing is how the exception's type is learned. typeid then gives the dynamic type in
      // the ABI's encoding, such as "St13runtime_error".
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = fmt::format("{}: {}", typeid(e).name(), e.what());
    } catch (...) {
      what = "an exception of unknown type";
    }
  } else {
    // Reached, for example, when a std::thread is destroyed while still joinable.
    what = "terminate called without an active exception";
  }
  if (!context.empty()) return fmt::format("thread '{}' ({}): {}", thread_name(), context, what);
  return fmt::format("thread '{}': {}", thread_name(), what);
}

void install_panic_hook() {
  std::set_terminate(&on_terminate);
#if !defined(__SANITIZE_ADDRESS__)
  // Sanitizer builds keep the sanitizers' own reports.
  struct sigaction sa {};
  sa.sa_handler = &on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // The default action returns as the handler is entered, so a second fault of the same kind
  // inside it ends the process instead of recursing.
  sa.sa_flags = SA_RESETHAND;
  // SIGABRT is left out, so the abort in on_terminate does not produce a second report.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
#endif
}

namespace detail {
void set_drain(DrainFn fn) { g_drain.store(fn); }
}  // namespace detail

}  // namespace kestrova::desktop::logging
