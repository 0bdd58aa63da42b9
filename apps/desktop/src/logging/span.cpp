/*
 * Keeps one stack of spans per thread: constructing a Span pushes a record and destroying it pops
 * the last, so spans must close in reverse order on their own thread.
 */
#include "logging/span.hpp"

namespace kestrova::desktop::logging {
namespace {
thread_local std::vector<SpanRecord> t_spans;
}

Span::Span(std::string name, platform::log::Fields fields) {
  if (!platform::log::enabled(platform::log::Level::Info)) return;
  t_spans.push_back(SpanRecord{std::move(name), std::move(fields)});
  // Remembered so that the destructor pops only what was pushed, even if the level changes
  // meanwhile.
  entered_ = true;
}

Span::~Span() {
  if (entered_ && !t_spans.empty()) t_spans.pop_back();
}

const std::vector<SpanRecord>& current_spans() { return t_spans; }

}  // namespace kestrova::desktop::logging
