#pragma once
// Spans: named scopes with fields (a command and its key arguments). Events record the spans
// their thread is inside.

#include <string>
#include <vector>

#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::logging {

struct SpanRecord {
  std::string name;
  platform::log::Fields fields;
};

// An information-level span, entered for the life of the object on the constructing thread.
// Disabled (nothing recorded) when information events are filtered out.
class Span {
 public:
  explicit Span(std::string name, platform::log::Fields fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

// The calling thread's spans, outermost first.
const std::vector<SpanRecord>& current_spans();

}  // namespace kestrova::desktop::logging
