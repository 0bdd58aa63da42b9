#pragma once
// Structured log facade. Code everywhere emits events here; the process installs the real
// back end (daily JSON-lines files) at start-up, tests install a capturing sink.

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::platform::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

using Field = std::pair<std::string, nlohmann::ordered_json>;
using Fields = std::vector<Field>;

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  Fields fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr drops every event). Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Events below this level are dropped before they are built.
void set_max_level(Level level);
Level max_level();

inline bool enabled(Level level) { return level >= max_level() && level != Level::Off; }

void emit(Event event);

inline void write(Level level, std::string_view target, std::string_view message, Fields fields = {}) {
  if (!enabled(level)) return;
  emit(Event{level, std::string(target), std::string(message), std::move(fields)});
}
inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Trace, t, m, std::move(f)); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Debug, t, m, std::move(f)); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Info, t, m, std::move(f)); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Warn, t, m, std::move(f)); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Error, t, m, std::move(f)); }

// A sink that keeps every event, for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  // Events whose message equals `message` (and, when given, whose level equals `level`).
  std::vector<Event> find(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a CaptureSink (and a level) for the lifetime of the object; restores the previous
// sink and level afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  std::vector<Event> events() const { return sink_->events(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

}  // namespace kestrova::platform::log
