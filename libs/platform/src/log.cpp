/*
 * Passes log events to a single process-wide sink that can be replaced at run time, and holds a
 * separate atomic level. emit does not consult that level. ScopedCapture installs a recording sink
 * and its own level, then restores both on destruction, so nested captures must end in reverse
 * order.
 */
#include "kestrova/platform/log.hpp"

namespace kestrova::platform::log {
namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
};

SinkSlot& slot() {
  // Built on first use, so logging from another file's static initializer finds a ready slot.
  static SinkSlot s;
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "INFO";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  std::swap(s.sink, sink);
  // After the swap the parameter holds the previous sink, which goes back to the caller instead of
  // being destroyed under the lock.
  return sink;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void emit(Event event) {
  // The copy keeps the sink alive if another thread replaces it, and writing after the unlock lets
  // a sink call emit or set_sink without deadlock.
  std::shared_ptr<Sink> sink;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  if (sink) sink->write(event);
}

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

ScopedCapture::ScopedCapture(Level level)
    : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)), previous_level_(max_level()) {
  set_max_level(level);
}

ScopedCapture::~ScopedCapture() {
  set_sink(previous_);
  set_max_level(previous_level_);
}

}  // namespace kestrova::platform::log
